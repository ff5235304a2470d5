# The system tier's job inside the guest: every scenario, then the tally.
. /lib.sh
echo "@@ kernel $(uname -r) $(uname -m)"
. /scenarios.sh
[ ! -f /recovery.sh ] || . /recovery.sh
summary
