#!/bin/sh
# clapdeck: starts the installed board from the user's own program folder.
#
# The board keeps its effects (Sound/) and its volume (Config.ini) beside its executable, and
# the installed program folder belongs to root. So each user runs a copy of it in
# ${XDG_DATA_HOME:-~/.local/share}/clapdeck/:
#   - first start: the folder is made (0700, as is the data folder when it is made here) with
#     the demo effects;
#   - every start: the executable and its web strip module (modules/clapdeck-strip.so, which
#     goes beside the executable) are put in when they are missing or their content is not the
#     installed one's (an upgrade or a downgrade of the package); Sound/ and Config.ini are never
#     touched.
# It runs nothing another user could have put there or changed: the data folder and clapdeck/
# must be the user's own and writable by nobody else, the two copies the user's own regular
# files (not links). Otherwise it says why and exits 1; so does root given a user's HOME.
# Every path is quoted and nothing is evaluated: names with spaces, quotes or "$" are safe.
# Installed as bin/clapdeck beside lib/clapdeck/ (the installed program folder).
set -u

say() {
    printf 'clapdeck: %s\n' "$*" >&2
}

fail() {
    say "$@"
    exit 1
}

self=$(readlink -f -- "$0")
installed=$(dirname -- "$self")/@CLAPDECK_LAUNCHER_TO_PROGRAM@
if [ ! -x "$installed/Clapdeck" ] || [ ! -f "$installed/modules/clapdeck-strip.so" ] ||
    [ ! -d "$installed/Sound" ]; then
    fail "the installed program is missing: $installed/Clapdeck"
fi

# The XDG base directory rules: an unset, empty or relative XDG_DATA_HOME means ~/.local/share.
data_home=${XDG_DATA_HOME:-}
case $data_home in
/*) ;;
*)
    [ -n "${HOME:-}" ] || fail "neither XDG_DATA_HOME nor HOME is set: nowhere to keep the board"
    data_home=$HOME/.local/share
    ;;
esac
folder=$data_home/clapdeck
me=$(id -u)

# owner, mode (octal) and kind ("directory", "regular file", "symbolic link"...) of $1; a link
# is followed when $2 is -L.
inspect() {
    info=$(stat ${2:+"$2"} -c '%u %a %F' -- "$1" 2>/dev/null) || return 1
    owner=${info%% *}
    info=${info#* }
    mode=${info%% *}
    kind=${info#* }
}
others_write() {
    [ $((0$mode & 022)) -ne 0 ]
}
# A folder the board is run from: the user's own, which nobody else may write to.
check_folder() {
    inspect "$1" -L || fail "cannot read $1"
    [ "$kind" = directory ] || fail "$1 is not a folder"
    [ "$owner" = "$me" ] ||
        fail "$1 belongs to another user (uid $owner): not running the board from it"
    ! others_write || fail "$1 can be written by other users: not running the board from it"
}
# A copy that can be run as it is: the user's own regular file that nobody else may write to.
trusted() {
    [ ! -L "$1" ] && inspect "$1" && [ "$kind" = "regular file" ] && [ "$owner" = "$me" ] &&
        ! others_write
}

# Temporaries are removed on the way out, a signal's included (dash runs no EXIT trap on one).
staging=''
fresh_exe=''
fresh_module=''
clean() {
    rm -rf -- ${staging:+"$staging"} ${fresh_exe:+"$fresh_exe"} ${fresh_module:+"$fresh_module"}
    staging='' fresh_exe='' fresh_module=''
}
trap clean EXIT
trap 'clean; exit 129' HUP
trap 'clean; exit 130' INT
trap 'clean; exit 143' TERM

if [ ! -e "$data_home" ] && [ ! -L "$data_home" ]; then
    # shellcheck disable=SC2174  # the folders above it are made as any other (~/.local)
    mkdir -p -m 0700 -- "$data_home" || fail "cannot make the folder $data_home"
fi
check_folder "$data_home"
# A start killed outright (SIGKILL, a crash) leaves its temporaries; they are swept once they
# are an hour old, so that a launcher starting at the same moment keeps its own.
find "$data_home" -mindepth 1 -maxdepth 1 -name '.clapdeck.*' -type d -uid "$me" -mmin +60 \
    -exec rm -rf -- {} + 2>/dev/null

# First start: the effects are put together beside the folder and renamed into it, so that an
# interrupted first start leaves no half Sound/ behind, and of two first starts at once one
# makes the folder and the other uses it.
if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    if ! { staging=$(mktemp -d -- "$data_home/.clapdeck.XXXXXXXX") &&
        cp -R -- "$installed/Sound" "$staging/Sound"; }; then
        fail "cannot put the demo effects in $data_home"
    fi
    if ! mv -T -- "$staging" "$folder" 2>/dev/null && [ ! -d "$folder" ]; then
        fail "cannot make the folder $folder"
    fi
    clean
fi
check_folder "$folder"
find "$folder" -mindepth 1 -maxdepth 1 \( -name '.Clapdeck.*' -o -name '.clapdeck-strip.so.*' \) \
    -type f -uid "$me" -mmin +60 -exec rm -f -- {} + 2>/dev/null

# The executable and the module follow the installed ones, compared by content (a package's
# files may all carry one time stamp). Both are written beside their places and renamed into
# them only once both are complete, so that the two always match; a board still running keeps
# the files it opened.
current=yes
for name in Clapdeck clapdeck-strip.so; do
    copy=$folder/$name
    [ ! -L "$copy" ] || fail "$copy is a symbolic link: not running the board from it"
    if inspect "$copy" && [ "$owner" != "$me" ]; then
        fail "$copy belongs to another user (uid $owner): not running the board from it"
    fi
    original=$installed/$name
    [ "$name" = Clapdeck ] || original=$installed/modules/$name
    if ! trusted "$copy" || ! cmp -s -- "$original" "$copy"; then
        current=no
    fi
done
if [ "$current" = no ]; then
    if fresh_exe=$(mktemp -- "$folder/.Clapdeck.XXXXXXXX") &&
        fresh_module=$(mktemp -- "$folder/.clapdeck-strip.so.XXXXXXXX") &&
        cp -- "$installed/Clapdeck" "$fresh_exe" &&
        cp -- "$installed/modules/clapdeck-strip.so" "$fresh_module" &&
        chmod 0700 -- "$fresh_exe" "$fresh_module"; then
        # A folder in the way (only the user's own, in the user's own folder, gets here).
        for name in Clapdeck clapdeck-strip.so; do
            if [ -d "$folder/$name" ]; then
                rm -rf -- "${folder:?}/$name" || fail "cannot remove the folder $folder/$name"
            fi
        done
        if ! { mv -fT -- "$fresh_module" "$folder/clapdeck-strip.so" &&
            mv -fT -- "$fresh_exe" "$folder/Clapdeck"; }; then
            fail "cannot put the new version in $folder"
        fi
        fresh_exe='' fresh_module=''
    elif trusted "$folder/Clapdeck" && trusted "$folder/clapdeck-strip.so"; then
        clean
        say "cannot copy the installed version into $folder: running the copy already there"
    else
        fail "cannot copy the program into $folder"
    fi
fi

clean
trap - EXIT HUP INT TERM
exec "$folder/Clapdeck" "$@"
