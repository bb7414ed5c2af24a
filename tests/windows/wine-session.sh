# Shell functions for the tests that run Windows programs under Wine. Source it after setting
# prefix (the Wine prefix, kept under the build folder) and work (a scratch folder).
# Every Wine command runs with a time limit, and the prefix's processes are ended on exit.

export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No prompts to install Mono or Gecko, which nothing here needs.
export WINEDLLOVERRIDES="mscoree,mshtml="

# with_time_limit SECONDS COMMAND...: the command, ended if it runs longer.
with_time_limit() {
    local seconds=$1
    shift
    timeout -k 5 "$seconds" "$@"
}

# wine_wait SECONDS: until every program in the prefix has ended.
wine_wait() {
    with_time_limit "$1" wineserver -w
}

end_wine() {
    timeout -k 2 10 wineserver -k 2>/dev/null || true
}

# windows_variable NAME: the value of a Windows environment variable, e.g. LOCALAPPDATA.
windows_variable() {
    with_time_limit 60 wine cmd /c "echo %$1%" | tr -d '\r'
}

# unix_path WINDOWS_PATH: where that path lies in the prefix.
unix_path() {
    with_time_limit 60 winepath -u "$1"
}
