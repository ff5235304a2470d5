/*
 * otanote-recovery: what the recovery system runs once it is up.  It reads
 * the URL armed in the bootloader message, has the update agent install the
 * image behind it, and disarms the recovery boot only once the agent says
 * the image is in.  Any failure before that leaves the record armed, so the
 * next boot comes back here and tries again.
 *
 *   otanote-recovery [ARG...]
 *
 * Runs "swupdate ARG... -d '-u URL'", or "$OTANOTE_INSTALLER ARG... URL"
 * when that variable names another agent.  Exit status: 0 installed (and
 * disarmed, unless the record holds another URL by then), 1 the install
 * failed or was interrupted (still armed), 2 nothing armed or no URL the
 * agent can take, 3 disarming failed, 4 the record cannot be read (nothing
 * written), 5 the agent cannot be run (still armed).
 *
 * A program rather than a shell script: the record is read through the
 * library's locked path, the URL goes to the agent as one argument of an
 * argv vector and never through a shell, and a URL that must not be
 * installed can be dropped from the boot command alone, keeping the URL.
 */
#include <otanote/otanote.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
    INSTALLED = 0,
    INSTALL_FAILED = 1,
    NOTHING_TO_DO = 2,
    DISARM_FAILED = 3,
    RECORD_UNREADABLE = 4,
    NO_AGENT = 5,
};

static const char recovery_command[] = "boot-recovery";

/* SWUpdate splits its -d string at white space and knows no quoting, and
 * the URL reaches a shell nowhere, but an agent named by OTANOTE_INSTALLER
 * may be a script: a URL with any of these bytes is not handed to either. */
static int url_is_plain(const char *url)
{
    for (const unsigned char *p = (const unsigned char *)url; *p != '\0'; p++) {
        if (*p <= ' ' || *p == 0x7f || *p == '"' || *p == '\'' || *p == '\\')
            return 0;
    }
    return 1;
}

/* What get_otapath refuses in a record it has read: a URL of 0 or 256 and
 * more bytes, or one not beginning with "http".  When get_otapath fails on
 * a record whose URL passes these, its own read or lock failed: a passing
 * fault, which must not drop the update. */
static int url_is_refused(const struct bootloader_message *msg)
{
    const size_t len = strnlen(msg->recovery, sizeof msg->recovery);
    return len == 0 || len >= OTANOTE_OTAPATH_BUF || strncmp(msg->recovery, "http", 4) != 0;
}

/* A URL that can never be installed would keep the board in recovery for
 * ever: drop the boot command, keep the URL for whoever looks into it. */
static int refuse(const char *why)
{
    printf("otanote-recovery: %s; disarming the recovery boot, the URL stays in the record\n", why);
    if (clear_recovery_command() != 0) {
        printf("otanote-recovery: disarming failed, the recovery boot stays armed\n");
        return DISARM_FAILED;
    }
    return NOTHING_TO_DO;
}

/* SIGINT and SIGTERM while the agent runs go on to the agent; the install
 * is then abandoned and the record left as it is. */
static volatile sig_atomic_t agent_pid;
static volatile sig_atomic_t passed_signal;

static void pass_on(int sig)
{
    const int saved = errno;
    passed_signal = sig;
    if (agent_pid > 0)
        kill((pid_t)agent_pid, sig);
    errno = saved;
}

static const int passed_on[] = {SIGINT, SIGTERM};
enum { PASSED_ON = sizeof passed_on / sizeof passed_on[0] };

/* The dispositions found at start, and which of them pass_on replaced. */
struct dispositions {
    struct sigaction old[PASSED_ON];
    int replaced[PASSED_ON];
};

/* pass_on for each signal the caller did not ignore: an ignored one is
 * meant not to reach us, nor the agent, which inherits the ignoring. */
static void catch_signals(struct dispositions *d)
{
    struct sigaction pass;
    memset(&pass, 0, sizeof pass);
    pass.sa_handler = pass_on;
    sigemptyset(&pass.sa_mask);
    for (int i = 0; i < PASSED_ON; i++) {
        d->replaced[i] = sigaction(passed_on[i], NULL, &d->old[i]) == 0 && d->old[i].sa_handler != SIG_IGN &&
                         sigaction(passed_on[i], &pass, NULL) == 0;
    }
}

static void restore_signals(const struct dispositions *d)
{
    for (int i = 0; i < PASSED_ON; i++) {
        if (d->replaced[i])
            sigaction(passed_on[i], &d->old[i], NULL);
    }
}

enum run_result { RAN_OK, RAN_FAILED, NOT_RUN, INTERRUPTED };

/* Runs argv[0] found through PATH and waits for it. */
static enum run_result run(char **argv)
{
    passed_signal = 0;
    /* An ignored SIGCHLD survives exec, and makes the kernel reap our child
     * itself: waitpid would then fail after a good install. */
    signal(SIGCHLD, SIG_DFL);

    /* The child's exec failure comes back through this pipe, which a good
     * exec closes unwritten. */
    int report[2];
    if (pipe(report) != 0) {
        printf("otanote-recovery: cannot start %s: %s\n", argv[0], strerror(errno));
        return RAN_FAILED;
    }
    /* Only ours and the child's: not the agent's, nor kept by its children. */
    (void)fcntl(report[0], F_SETFD, FD_CLOEXEC);
    (void)fcntl(report[1], F_SETFD, FD_CLOEXEC);
    /* Held from before the fork until the agent's pid is known, so that
     * none is lost in between. */
    sigset_t held, old_mask;
    sigemptyset(&held);
    for (int i = 0; i < PASSED_ON; i++)
        sigaddset(&held, passed_on[i]);
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    struct dispositions caught;
    catch_signals(&caught);

    /* Our lines and the library's go out before the agent's. */
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        restore_signals(&caught);
        sigprocmask(SIG_SETMASK, &old_mask, NULL);
        execvp(argv[0], argv);
        const int err = errno;
        (void)!write(report[1], &err, sizeof err);
        close(report[1]);
        _exit(127);
    }
    const int fork_errno = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        restore_signals(&caught);
        sigprocmask(SIG_SETMASK, &old_mask, NULL);
        printf("otanote-recovery: cannot start %s: %s\n", argv[0], strerror(fork_errno));
        return RAN_FAILED;
    }
    agent_pid = pid;
    sigprocmask(SIG_SETMASK, &old_mask, NULL);

    int exec_errno = 0;
    ssize_t got;
    while ((got = read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR)
        ;
    close(report[0]);

    int status = 0;
    int wait_errno = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) {
            wait_errno = errno;
            break;
        }
    }
    agent_pid = 0;
    restore_signals(&caught);

    if (got == (ssize_t)sizeof exec_errno) {
        printf("otanote-recovery: cannot run %s: %s\n", argv[0], strerror(exec_errno));
        return NOT_RUN;
    }
    enum run_result result = RAN_FAILED;
    if (wait_errno != 0)
        printf("otanote-recovery: waiting for %s: %s\n", argv[0], strerror(wait_errno));
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        result = RAN_OK;
    else if (WIFEXITED(status))
        printf("otanote-recovery: %s failed with exit status %d\n", argv[0], WEXITSTATUS(status));
    else
        printf("otanote-recovery: %s killed by signal %d\n", argv[0], WTERMSIG(status));
    if (passed_signal != 0) {
        printf("otanote-recovery: signal %d passed on to %s\n", (int)passed_signal, argv[0]);
        return INTERRUPTED;
    }
    return result;
}

int main(int argc, char **argv)
{
    struct bootloader_message msg;
    char url[OTANOTE_OTAPATH_BUF] = {0};

    /* NAND finds misc through the MTD table; on eMMC there is none. */
    (void)load_mtd_table();

    /* A record that cannot be read or locked now may be readable on the next
     * boot: nothing is written. */
    if (get_bootloader_message(&msg) != 0) {
        printf("otanote-recovery: cannot read the record\n");
        return RECORD_UNREADABLE;
    }
    if (strncmp(msg.command, recovery_command, sizeof msg.command) != 0) {
        printf("otanote-recovery: the recovery boot is not armed, nothing to install\n");
        return NOTHING_TO_DO;
    }
    /* The same checks as "otanote read": what it refuses, we refuse, but
     * only when the record itself was read well. */
    if (get_otapath(url) != 0) {
        if (url_is_refused(&msg))
            return refuse("no usable URL");
        printf("otanote-recovery: cannot read the record\n");
        return RECORD_UNREADABLE;
    }
    if (!url_is_plain(url))
        return refuse("the URL holds white space, a quote, a backslash or a control byte");

    const char *installer = getenv("OTANOTE_INSTALLER");
    const int custom = installer != NULL && installer[0] != '\0';
    /* agent, our arguments unchanged, then the URL in one or two words */
    char **args = calloc((size_t)argc + 3, sizeof *args);
    char download[sizeof "-u " + sizeof url];
    if (args == NULL) {
        printf("otanote-recovery: out of memory\n");
        return INSTALL_FAILED;
    }
    int n = 0;
    args[n++] = custom ? (char *)installer : (char *)"swupdate";
    for (int i = 1; i < argc; i++)
        args[n++] = argv[i];
    if (custom) {
        args[n++] = url;
    } else {
        snprintf(download, sizeof download, "-u %s", url);
        args[n++] = (char *)"-d";
        args[n++] = download;
    }
    args[n] = NULL;

    const enum run_result ran = run(args);
    free(args);
    switch (ran) {
    case RAN_OK:
        break;
    case NOT_RUN:
        printf("otanote-recovery: no agent to install %s, the recovery boot stays armed\n", url);
        return NO_AGENT;
    case INTERRUPTED:
        printf("otanote-recovery: the install of %s was interrupted, the recovery boot stays armed\n", url);
        return INSTALL_FAILED;
    case RAN_FAILED:
        printf("otanote-recovery: the install of %s failed, the recovery boot stays armed\n", url);
        return INSTALL_FAILED;
    }
    /* Someone may have armed another URL while the agent ran: only the one
     * installed is disarmed, compared and cleared under one lock. */
    const int cleaned = clean_otapath_if(url);
    if (cleaned < 0) {
        printf("otanote-recovery: %s is installed, but disarming the recovery boot failed\n", url);
        return DISARM_FAILED;
    }
    if (cleaned > 0) {
        printf("otanote-recovery: %s installed; the record no longer holds it and is left as it is\n", url);
        return INSTALLED;
    }
    printf("otanote-recovery: %s installed, recovery boot disarmed\n", url);
    return INSTALLED;
}
