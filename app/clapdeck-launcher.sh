#!/bin/sh
# clapdeck: starts the installed board from the user's own program folder.
#
# The board keeps its effects (Sound/) and its volume (Config.ini) beside its executable, and
# the installed program folder belongs to root. So each user runs a copy of it in
# ${XDG_DATA_HOME:-~/.local/share}/clapdeck/:
#   - first start: the folder is made with a copy of the executable, its web strip module
#     (modules/clapdeck-strip.so, which goes beside the executable) and the demo effects;
#   - every start: the executable and the module are each replaced when the installed one has
#     another time stamp (an upgrade or a downgrade of the package); Sound/ and Config.ini are
#     never touched.
# Every path is quoted and nothing is evaluated: names with spaces, quotes or "$" are safe.
# Installed as bin/clapdeck beside lib/clapdeck/ (the installed program folder).
set -eu

say() {
    printf 'clapdeck: %s\n' "$*" >&2
}

self=$(readlink -f -- "$0")
installed=$(dirname -- "$self")/@CLAPDECK_LAUNCHER_TO_PROGRAM@
if [ ! -x "$installed/Clapdeck" ] || [ ! -f "$installed/modules/clapdeck-strip.so" ] ||
    [ ! -d "$installed/Sound" ]; then
    say "the installed program is missing: $installed/Clapdeck"
    exit 1
fi

# The XDG base directory rules: an unset, empty or relative XDG_DATA_HOME means ~/.local/share.
data_home=${XDG_DATA_HOME:-}
case $data_home in
/*) ;;
*)
    if [ -z "${HOME:-}" ]; then
        say "neither XDG_DATA_HOME nor HOME is set: nowhere to keep the board"
        exit 1
    fi
    data_home=$HOME/.local/share
    ;;
esac
folder=$data_home/clapdeck

# First start: the whole folder is put together beside its place and renamed into it, so that
# an interrupted first start leaves no half folder behind, and of two first starts at once one
# makes the folder and the other uses it.
if [ ! -d "$folder" ]; then
    mkdir -p -- "$data_home"
    staging=$(mktemp -d -- "$data_home/.clapdeck.XXXXXXXX")
    trap 'rm -rf -- "$staging"' EXIT
    cp -R -- "$installed/Sound" "$staging/Sound"
    for file in Clapdeck modules/clapdeck-strip.so; do
        name=$(basename -- "$file")
        cp -- "$installed/$file" "$staging/$name"
        touch -r "$installed/$file" -- "$staging/$name"
    done
    chmod -- "$(umask -S)" "$staging"
    if ! mv -T -- "$staging" "$folder" 2>/dev/null && [ ! -d "$folder" ]; then
        say "cannot make the folder $folder"
        exit 1
    fi
    rm -rf -- "$staging"
    trap - EXIT
fi

# The executable and the module follow the installed ones. A copy keeps the installed file's
# time stamp, so that another stamp means another version; it is written beside and renamed over
# the old one, which a board still running keeps until it ends.
stamp() {
    stat -c %.9Y -- "$1"
}
for file in Clapdeck modules/clapdeck-strip.so; do
    name=$(basename -- "$file")
    copy=$folder/$name
    if [ ! -e "$copy" ] || [ "$(stamp "$installed/$file")" != "$(stamp "$copy")" ]; then
        fresh=$(mktemp -- "$folder/.$name.XXXXXXXX")
        trap 'rm -f -- "$fresh"' EXIT
        cp -- "$installed/$file" "$fresh"
        touch -r "$installed/$file" -- "$fresh"
        chmod -- "$(umask -S)" "$fresh"
        mv -f -- "$fresh" "$copy"
        trap - EXIT
    fi
done

exec "$folder/Clapdeck" "$@"
