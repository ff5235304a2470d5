# The emulated board's boot.scr, which U-Boot's distro boot runs: the
# board's own kernel arguments, then otanote's boot script (otanote.scr, on
# the same partition), as a board that wraps the script does.
#
# panic=1: a kernel that panics restarts the board a second later, through
# U-Boot, instead of halting for ever.
setenv bootargs panic=1
if load "${devtype}" "${devnum}:${distro_bootpart}" "${scriptaddr}" otanote.scr; then
    source "${scriptaddr}"
fi
echo "board: no otanote.scr on ${devtype} ${devnum}:${distro_bootpart}"
