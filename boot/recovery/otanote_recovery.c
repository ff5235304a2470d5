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
 * when that variable names another agent.  Exit status: 0 installed and
 * disarmed, 1 the install failed (still armed), 2 nothing armed or no URL
 * the agent can take, 3 disarming failed.
 *
 * A program rather than a shell script: the record is read through the
 * library's locked path, the URL goes to the agent as one argument of an
 * argv vector and never through a shell, and a URL that must not be
 * installed can be dropped from the boot command alone, keeping the URL.
 */
#include <otanote/otanote.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { INSTALLED = 0, INSTALL_FAILED = 1, NOTHING_TO_DO = 2, DISARM_FAILED = 3 };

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

/* Runs argv[0] found through PATH; 0 when it exits with status 0. */
static int run(char **argv)
{
    /* Our lines and the library's go out before the agent's. */
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        printf("otanote-recovery: cannot start %s: %s\n", argv[0], strerror(errno));
        return -1;
    }
    if (pid == 0) {
        execvp(argv[0], argv);
        printf("otanote-recovery: cannot run %s: %s\n", argv[0], strerror(errno));
        fflush(stdout);
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            printf("otanote-recovery: waiting for %s: %s\n", argv[0], strerror(errno));
            return -1;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    if (WIFEXITED(status))
        printf("otanote-recovery: %s failed with exit status %d\n", argv[0], WEXITSTATUS(status));
    else
        printf("otanote-recovery: %s killed by signal %d\n", argv[0], WTERMSIG(status));
    return -1;
}

int main(int argc, char **argv)
{
    struct bootloader_message msg;
    char url[OTANOTE_OTAPATH_BUF] = {0};

    /* NAND finds misc through the MTD table; on eMMC there is none. */
    (void)load_mtd_table();

    if (get_bootloader_message(&msg) != 0) {
        printf("otanote-recovery: cannot read the record\n");
        return NOTHING_TO_DO;
    }
    if (strncmp(msg.command, recovery_command, sizeof msg.command) != 0) {
        printf("otanote-recovery: the recovery boot is not armed, nothing to install\n");
        return NOTHING_TO_DO;
    }
    /* The same checks as "otanote read": what it refuses, we refuse. */
    if (get_otapath(url) != 0)
        return refuse("no usable URL");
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

    const int installed = run(args) == 0;
    free(args);
    if (!installed) {
        printf("otanote-recovery: the install of %s failed, the recovery boot stays armed\n", url);
        return INSTALL_FAILED;
    }
    if (clean_otapath() != 0) {
        printf("otanote-recovery: %s is installed, but disarming the recovery boot failed\n", url);
        return DISARM_FAILED;
    }
    printf("otanote-recovery: %s installed, recovery boot disarmed\n", url);
    return INSTALLED;
}
