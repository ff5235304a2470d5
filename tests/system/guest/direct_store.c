/* direct_store THREADS ROUNDS: THREADS threads of one program, each writing
 * ROUNDS records straight through the media variant of the store
 * (emmc_set_bootloader_message where /proc/inand exists, else
 * nand_set_bootloader_message), as a program may call them, with no device
 * line and no edit around them, and reading the record back through the
 * other variant after each write. Thread T's record N is the record found
 * at the start, armed with "http://10.0.1.T/ota/roundN.swu" as the tool's
 * write arms it. Every read must show a whole armed record: this program's
 * URLs, or the tool's "http://10.0.0.W/ota/roundN.swu" (W 1 to 9). A page
 * programmed twice holds the AND of two records, and a read during an erase
 * sees 0xFF: both fail that. Exit 0 when every call succeeded and every
 * read was whole. */
#include <otanote/otanote.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct bootloader_message found;
static int emmc;
static int threads;
static int rounds;

static void url_of(char *out, size_t size, int net, int host, int round)
{
    snprintf(out, size, "http://10.0.%d.%d/ota/round%d.swu", net, host, round);
}

/* The URL is one that some writer writes, and nothing follows it. */
static int whole(const struct bootloader_message *m)
{
    int net = -1, host = -1, round = -1;
    char again[OTANOTE_URL_MAX];
    if (memcmp(m->command, "boot-recovery", 14) != 0 || m->recovery[OTANOTE_URL_MAX - 1] != '\0' ||
        sscanf(m->recovery, "http://10.0.%d.%d/ota/round%d.swu", &net, &host, &round) != 3)
        return 0;
    url_of(again, sizeof again, net, host, round);
    if (strcmp(again, m->recovery) != 0)
        return 0;
    if (net == 0)
        return host >= 1 && host <= 9 && round >= 0;
    return net == 1 && host >= 1 && host <= threads && round >= 1 && round <= rounds;
}

static void *writer(void *arg)
{
    const int thread = (int)(intptr_t)arg;
    intptr_t failed = 0;
    for (int n = 1; n <= rounds; n++) {
        struct bootloader_message m = found;
        memcpy(m.command, "boot-recovery", 14);
        memset(m.recovery, 0, sizeof m.recovery);
        url_of(m.recovery, sizeof m.recovery, 1, thread, n);
        if ((emmc ? emmc_set_bootloader_message(&m) : nand_set_bootloader_message(&m)) != 0) {
            printf("direct_store: thread %d round %d: write failed\n", thread, n);
            failed++;
        }
        struct bootloader_message back;
        if ((emmc ? emmc_get_bootloader_message(&back) : nand_get_bootloader_message(&back)) != 0) {
            printf("direct_store: thread %d round %d: read failed\n", thread, n);
            failed++;
        } else if (!whole(&back)) {
            printf("direct_store: thread %d round %d: read no whole record: \"%.64s\"\n", thread, n, back.recovery);
            failed++;
        }
    }
    return (void *)failed;
}

int main(int argc, char **argv)
{
    if (argc != 3 || atoi(argv[1]) < 1 || atoi(argv[1]) > 8 || atoi(argv[2]) < 1) {
        fprintf(stderr, "usage: direct_store THREADS(1-8) ROUNDS\n");
        return 2;
    }
    threads = atoi(argv[1]);
    rounds = atoi(argv[2]);
    emmc = access("/proc/inand", F_OK) == 0;
    if (!emmc && load_mtd_table() != 0)
        return 1;
    if ((emmc ? emmc_get_bootloader_message(&found) : nand_get_bootloader_message(&found)) != 0)
        return 1;
    pthread_t ids[8];
    for (int t = 0; t < threads; t++) {
        if (pthread_create(&ids[t], NULL, writer, (void *)(intptr_t)(t + 1)) != 0)
            return 1;
    }
    intptr_t failed = 0;
    for (int t = 0; t < threads; t++) {
        void *got = NULL;
        pthread_join(ids[t], &got);
        failed += (intptr_t)got;
    }
    printf("direct_store: %ld failures\n", (long)failed);
    return failed == 0 ? 0 : 1;
}
