# Waits that start no process, for the test scripts that look at something again and again
# (on a loaded machine, starting a program for each look costs more than the looking):
#   source pause.sh FOLDER      (a folder of the script's own, for a moment)

# now_us: microseconds since the epoch, in $now.
now_us() { now=${EPOCHREALTIME//[!0-9]/}; }

# nap SECONDS: a pause: a read, with a time limit, from a pipe that nobody writes to (opened
# for reading and writing, so that opening it does not wait for a writer; its name is removed
# at once).
mkfifo "$1/nap"
exec {nap_fd}<>"$1/nap"
rm -f "$1/nap"
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }
