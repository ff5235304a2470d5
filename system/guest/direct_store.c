/* direct_store THREADS ROUNDS: THREADS threads of one program, each writing
 * ROUNDS records straight through the media variant of the store
 * (emmc_set_bootloader_message where /proc/inand exists, else
 * nand_set_bootloader_message), as a program may call them, with no device
 * line and no edit around them. Thread T's record N is the record found at
 * the start, armed with "http://10.0.1.T/ota/roundN.swu" as the tool's write
 * arms it. Exit 0 when every call succeeded. */
#include <otanote/otanote.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct bootloader_message found;
static int emmc;
static int rounds;

static void url_of(char *out, size_t size, int thread, int round)
{
    snprintf(out, size, "http://10.0.1.%d/ota/round%d.swu", thread, round);
}

static void *writer(void *arg)
{
    const int thread = (int)(intptr_t)arg;
    intptr_t failed = 0;
    for (int n = 1; n <= rounds; n++) {
        struct bootloader_message m = found;
        memcpy(m.command, "boot-recovery", 14);
        memset(m.recovery, 0, sizeof m.recovery);
        url_of(m.recovery, sizeof m.recovery, thread, n);
        if ((emmc ? emmc_set_bootloader_message(&m) : nand_set_bootloader_message(&m)) != 0)
            failed++;
    }
    return (void *)failed;
}

int main(int argc, char **argv)
{
    if (argc != 3 || atoi(argv[1]) < 1 || atoi(argv[1]) > 8 || atoi(argv[2]) < 1) {
        fprintf(stderr, "usage: direct_store THREADS(1-8) ROUNDS\n");
        return 2;
    }
    const int threads = atoi(argv[1]);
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
    if (failed != 0)
        printf("direct_store: %ld writes failed\n", (long)failed);
    return failed == 0 ? 0 : 1;
}
