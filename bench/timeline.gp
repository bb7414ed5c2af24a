# The timeline of one update, drawn by scripts/bench.sh:
#   gnuplot -e "paced='...'; unpaced='...'; dfu='...'; phases='...'; output='...'; subtitle='...'" timeline.gp
# paced, unpaced, dfu: one line per request (received answered kind phase bytes-written poll-ms)
# phases: start end phase-number name, for the paced update

set terminal pngcairo size 1000,620 font "DejaVu Sans,10"
set output output

stats phases using 2 nooutput
end = STATS_max * 1.02

set multiplot layout 2,1 title "One update against the emulated bootloader (".subtitle.")"
set xrange [0:end]
set grid xtics
set lmargin 14

set title "Phase of the update at the panel's pacing (every request marked above its bar)"
set yrange [0.4:4.8]
set ytics ("initialising" 1, "erasing" 2, "programming" 3, "tidying up" 4)
set xlabel ""
set style fill solid 0.5 noborder
plot phases using (($1 + $2) / 2):3:1:2:($3 - 0.25):($3 + 0.25):3 with boxxyerror lc variable notitle, \
     paced using 1:($4 + 0.38) with dots lc rgb "black" notitle

set title "Image written"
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
