# The work area of a benchmark script, which sources this file: a tmpfs of its own when root,
# else a folder in /dev/shm; mode 0755, so that servers that drop root can read it.
#   open_work_area NAME MIB   makes it (MIB: the tmpfs's size) and sets `work` to its path
#   close_work_area           unmounts or removes it; nothing when there is none
work=""
work_mounted=0
open_work_area() {
    if [ "$(id -u)" -eq 0 ]; then
        work=$(mktemp -d "/tmp/wendaro-$1.XXXXXX")
        mount -t tmpfs -o "size=$2m,mode=0755" "wendaro-$1" "$work"
        work_mounted=1
    else
        work=$(mktemp -d "/dev/shm/wendaro-$1.XXXXXX")
    fi
    chmod 0755 "$work"
}
close_work_area() {
    [ -n "$work" ] || return 0
    if [ "$work_mounted" -eq 1 ]; then
        umount "$work" 2>/dev/null || umount -l "$work" 2>/dev/null || true
        rmdir "$work" 2>/dev/null || true
    else
        rm -rf "$work"
    fi
    work=""
}
