# The timeline of one update, drawn by scripts/bench.sh:
#   gnuplot -e "paced='...'; passes='...'; unpaced='...'; dfu='...'; phases='...'; output='...'; subtitle='...'" timeline.gp
# paced, unpaced, dfu: one line per request (received answered kind phase bytes-written poll-ms)
# passes: one line per engine call of the paced update (start end phase wait-after)
# phases: start end phase-number name, for the paced update

set terminal pngcairo size 1000,900 font "DejaVu Sans,10"
set output output

stats phases using 2 nooutput
end = STATS_max * 1.02
stats phases using 1 every ::2::2 nooutput
programmingStarts = STATS_min

set multiplot layout 3,1 title "One update against the emulated bootloader (".subtitle.")"
set grid xtics
set lmargin 20
set style fill solid 0.6 noborder

#==============================================================================
set title "Phase of the update at the panel's pacing"
set xrange [0:end]
set yrange [0.4:4.6]
set ytics ("initialising" 1, "erasing" 2, "programming" 3, "tidying up" 4)
plot phases using (($1 + $2) / 2):3:1:2:($3 - 0.3):($3 + 0.3):3 with boxxyerror lc variable notitle

#==============================================================================
# The first seconds in detail: who waits for whom. A request that the bootloader held while
# it worked is drawn from its arrival to its answer.
zoomEnd = programmingStarts + 1.0
set title sprintf ("The first %.1f s: engine calls, the panel's pass waits, the bootloader's poll timeouts and busy time", zoomEnd)
set xrange [0:zoomEnd]
set yrange [0.4:5.6]
set ytics ("engine call" 5, "pass wait" 4, "poll timeout" 3, "bootloader busy" 2, "request" 1)
isBusy(k) = strcol(3) eq "busy"
plot passes using (($1 + $2) / 2):(5):1:2:(4.75):(5.25) with boxxyerror lc rgb "#4060c0" notitle, \
     passes using ($2 + $4 / 2):(4):2:($2 + $4):(3.75):(4.25) with boxxyerror lc rgb "#a0a0a0" notitle, \
     paced using (isBusy(0) ? ($2 + $6 / 2000.0) : 1/0):(3):2:($2 + $6 / 1000.0):(2.75):(3.25) with boxxyerror lc rgb "#e0a030" notitle, \
     paced using (($2 - $1) > 0.002 ? ($1 + $2) / 2 : 1/0):(2):1:2:(1.75):(2.25) with boxxyerror lc rgb "#c03030" notitle, \
     paced using 1:(0.75):(0):(0.5) with vectors nohead lc rgb "black" notitle

#==============================================================================
set title "Image written"
set xrange [0:end]
set yrange [*:*]
set ytics auto
set format y "%.0f"
set ylabel "KB"
set xlabel "seconds from the first engine call (dfu-util: from its first request)"
set key left top
plot paced using 2:($5 / 1024) with steps lw 2 title "engine, panel pacing", \
     unpaced using 2:($5 / 1024) with steps lw 2 title "engine, no pass waits", \
     dfu using 2:($5 / 1024) with steps lw 2 dt 2 title "dfu-util"

unset multiplot
