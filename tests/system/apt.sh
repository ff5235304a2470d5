# What tests/system/fetch and tests/system/board/fetch share (POSIX sh, sourced): a
# private apt state per download, Debian's kernel behind a flavour, and the
# kernel modules a guest loads, with those they depend on.  WHO, set by the
# caller, starts every message.

# apt_state DIR ARCH [ARCH...]: package lists for these architectures kept in
# DIR alone, so the host's architecture list and package lists stay as they
# are; sets st (DIR) and apt_opts, and fetches the lists.
apt_state() {
    st=$1
    shift
    mkdir -p "$st/state/lists/partial" "$st/cache/archives/partial" "$st/debs"
    apt_opts="-q -o Dir::State=$st/state -o Dir::State::status=/dev/null
 -o Dir::Cache=$st/cache -o APT::Architecture=$1 -o APT::Sandbox::User=$(id -un) -o Debug::NoLocking=1"
    for a in "$@"; do apt_opts="$apt_opts -o APT::Architectures::=$a"; done
    echo "$WHO: package lists for $*" >&2
    # shellcheck disable=SC2086
    apt-get $apt_opts update >"$st/update.log" 2>&1 || { cat "$st/update.log" >&2; exit 1; }
}

# kernel_package FLAVOUR: linux-image-<flavour> is a meta package; the kernel
# lives in its versioned dependency, e.g. linux-image-6.1.0-58-armmp.
kernel_package() {
    # shellcheck disable=SC2086
    k=$(apt-cache $apt_opts depends "linux-image-$1" |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
    [ -n "$k" ] || { echo "$WHO: no kernel package behind linux-image-$1" >&2; exit 1; }
    echo "$k"
}

# keep_modules ROOT KVER OUT MODULE...: copies each MODULE of the kernel
# unpacked in ROOT, and what it depends on, to OUT/KVER with a modules.dep
# that covers them, so the initramfs stays small.  A module the kernel has
# built in needs nothing.  busybox depmod reads modules of any architecture.
keep_modules() {
    root=$1 kver=$2 dest=$3/$2
    shift 3
    mods=$root/lib/modules/$kver
    busybox depmod -b "$root" "$kver"
    keep=
    for m in "$@"; do
        line=$(grep "/$m\.ko:" "$mods/modules.dep") || {
            grep -q "^CONFIG_$(echo "$m" | tr '[:lower:]' '[:upper:]')=y" "$root/boot/config-$kver" && continue
            echo "$WHO: $m is neither a module nor built into the kernel $kver" >&2
            exit 1
        }
        keep="$keep ${line%%:*} ${line#*:}"
    done
    mkdir -p "$dest"
    for f in $keep; do
        mkdir -p "$dest/$(dirname "$f")"
        cp "$mods/$f" "$dest/$f"
    done
    for f in $keep; do grep "^$f:" "$mods/modules.dep"; done | sort -u >"$dest/modules.dep"
}

# depends_closure PACKAGE: PACKAGE and everything it depends on (Pre-Depends
# too), recursively, one name a line; virtual packages ("<name>") are
# provided by real ones already in the list.
depends_closure() {
    # shellcheck disable=SC2086
    apt-cache $apt_opts depends --recurse --no-recommends --no-suggests --no-conflicts \
        --no-breaks --no-replaces --no-enhances "$1" | awk '/^[a-z0-9]/ { print }' | sort -u
}

# program_root ROOT TRIPLET PROGRAM OUT: the program at ROOT/PROGRAM (ROOT a
# tree of unpacked packages for TRIPLET) copied to OUT/PROGRAM, the
# libraries it needs (by its ELF NEEDED entries, followed recursively) to
# OUT/lib and the dynamic loader to the path the program names, so that OUT,
# taken whole as a root, runs it.  Its variables start with pr_ (sh has no
# locals).
program_root() {
    pr_dirs="$1/lib/$2 $1/usr/lib/$2 $1/lib $1/usr/lib" pr_prog=$3 pr_out=$4
    mkdir -p "$pr_out/$(dirname "$pr_prog")" "$pr_out/lib"
    cp "$1/$pr_prog" "$pr_out/$pr_prog"
    pr_todo=$pr_out/$pr_prog
    pr_seen=" "
    while [ -n "$pr_todo" ]; do
        # shellcheck disable=SC2086 # a list of paths without blanks
        set -- $pr_todo
        pr_todo=
        for pr_elf in "$@"; do
            for pr_lib in $(readelf -d "$pr_elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
                case $pr_seen in *" $pr_lib "*) continue ;; esac
                pr_seen="$pr_seen$pr_lib "
                pr_src=$(pr_find "$pr_lib") ||
                    { echo "$WHO: $pr_lib (needed by $(basename "$pr_elf")) not found" >&2; exit 1; }
                cp -L "$pr_src" "$pr_out/lib/$pr_lib"
                pr_todo="$pr_todo $pr_out/lib/$pr_lib"
            done
        done
    done
    pr_loader=$(readelf -l "$pr_out/$pr_prog" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    [ -n "$pr_loader" ] || { echo "$WHO: $pr_prog names no dynamic loader" >&2; exit 1; }
    pr_src=$(pr_find "$(basename "$pr_loader")") || { echo "$WHO: no $pr_loader" >&2; exit 1; }
    mkdir -p "$pr_out/$(dirname "$pr_loader")"
    cp -L "$pr_src" "$pr_out/$pr_loader"
}
pr_find() {
    for pr_dir in $pr_dirs; do
        [ -e "$pr_dir/$1" ] && { echo "$pr_dir/$1"; return 0; }
    done
    return 1
}
