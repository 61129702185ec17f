/* Simulated flash device for the runtime tests.
 *
 * A RAM image of block_count blocks of block_size bytes (erased state 0xFF)
 * that behaves like NOR flash, NAND flash with a program page, or
 * byte-addressable memory, counts every operation, and injects power cuts,
 * torn operations, read errors, bit flips and bad blocks on demand.
 *
 * flashsim_read / flashsim_write / flashsim_erase have the parameter list of
 * the generated runtime's flash callbacks and return 0 on success, so they can
 * be handed to the block cache directly; flashsim_vtor.h adapts them to the
 * public callback types, whose result is vtor_status_t. The context pointer is
 * the flashsim_t.
 *
 * A misuse of the medium (setting a 0 bit on NOR, programming a NAND page
 * twice between erases, an access outside the device) is a violation: it is
 * printed with block and offset and aborts the test, or, when the device was
 * created with record_violations set, is counted and fails the operation.
 */
#ifndef FLASHSIM_H
#define FLASHSIM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operation results. FLASHSIM_ERR_IO has the value of the runtime's I/O error
 * status so the adapters can pass it through. */
enum
{
    FLASHSIM_OK = 0,
    FLASHSIM_ERR_IO = -3,         /* injected failure, or the power is off */
    FLASHSIM_ERR_PARAM = -6,      /* bad arguments to a set-up function */
    FLASHSIM_ERR_VIOLATION = -100 /* medium rule broken (record mode only) */
};

typedef enum
{
    FLASHSIM_NOR = 0,  /* program clears bits only; erase sets a block to 0xFF */
    FLASHSIM_NAND = 1, /* each page is programmed at most once between erases */
    FLASHSIM_RAM = 2   /* writes overwrite; erase is optional */
} flashsim_medium_t;

/* How the operation hit by a power cut ends. */
typedef enum
{
    FLASHSIM_TEAR_NOTHING = 0,     /* nothing reaches the medium */
    FLASHSIM_TEAR_PREFIX = 1,      /* a random-length prefix reaches it */
    FLASHSIM_TEAR_RANDOM_BITS = 2, /* a random subset of the changed bits */
    FLASHSIM_TEAR_MIXED = 3        /* crash sweeps only: cycle the three */
} flashsim_tear_t;

/* Bad-block behaviour, a bit set. The LIE kinds change what a failing
 * operation does: with FLASHSIM_BAD_PROGRAM_LIES a program reaches the medium
 * whole and still reports failure; FLASHSIM_BAD_SILENT makes a bad program or
 * erase report success while nothing reaches the medium. */
enum
{
    FLASHSIM_BAD_ERASE = 1,
    FLASHSIM_BAD_PROGRAM = 2,
    FLASHSIM_BAD_PROGRAM_LIES = 4,
    FLASHSIM_BAD_SILENT = 8
};

/* Block argument meaning "any block" for the read-error injection. */
#define FLASHSIM_ANY_BLOCK UINT32_MAX

typedef struct
{
    flashsim_medium_t medium;
    uint32_t block_size;
    uint32_t block_count;
    uint32_t page_size;     /* NAND: program page; must divide block_size */
    uint64_t seed;          /* drives random tears and random bit flips */
    bool record_violations; /* false: print and abort at the first violation */
    bool quiet;             /* record mode: do not print violations */
} flashsim_config_t;

typedef struct
{
    uint64_t read_ops;
    uint64_t bytes_read;
    uint64_t program_ops;
    uint64_t bytes_programmed;
    uint64_t erases;
    uint64_t failed_ops; /* operations refused by an injected fault or power loss */
} flashsim_counters_t;

typedef struct
{
    uint32_t read_fail_left;   /* transient: the next n reads fail */
    bool read_fail_always;     /* permanent read failure */
    uint8_t bad_ops;           /* FLASHSIM_BAD_ERASE | FLASHSIM_BAD_PROGRAM */
    uint32_t bad_after_cycles; /* bad once the block has seen this many erases */
} flashsim_block_fault_t;

/* The operation a power cut tore. */
typedef struct
{
    bool happened;
    bool was_erase;
    uint32_t block;
    uint32_t offset;
    uint32_t len;
    flashsim_tear_t tear;
    uint32_t bytes_reached; /* PREFIX: bytes that reached the medium */
} flashsim_cut_info_t;

typedef struct flashsim
{
    flashsim_config_t cfg;
    uint8_t *image;                 /* block_count * block_size bytes */
    uint8_t *page_programmed;       /* NAND: one flag per page */
    uint32_t *wear;                 /* erases per block since the last counter reset */
    uint32_t *erase_cycles;         /* lifetime erases per block; drives wear-out */
    flashsim_block_fault_t *faults; /* per block */
    flashsim_counters_t counters;
    uint32_t any_read_fail_left;
    uint32_t lying_writes_left; /* programs that land and report failure */

    uint64_t mutations; /* program and erase operations issued, never reset */
    bool cut_armed;
    uint64_t cut_at; /* value of mutations at which the cut happens */
    flashsim_tear_t cut_tear;
    bool powered_off;
    flashsim_cut_info_t last_cut;

    uint64_t rng;
    uint64_t violations;
    char last_violation[200];
    void *lock_; /* serialises callers on several threads */
} flashsim_t;

/* Device life cycle. flashsim_init allocates the image (erased); the copy
 * functions let a crash sweep restart from a prepared image. */
int flashsim_init(flashsim_t *sim, const flashsim_config_t *cfg);
void flashsim_destroy(flashsim_t *sim);
int flashsim_clone(flashsim_t *dst, const flashsim_t *src);
/* Copies the medium, wear, faults and counters of src into dst (same geometry). */
void flashsim_restore(flashsim_t *dst, const flashsim_t *src);

/* The three callbacks; ctx is the flashsim_t. */
int flashsim_read(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx);
int flashsim_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx);
int flashsim_erase(uint64_t block_id, void *ctx);

/* Counters. */
void flashsim_reset_counters(flashsim_t *sim);
uint32_t flashsim_wear(const flashsim_t *sim, uint32_t block);
/* Program and erase operations issued since init (crash sweeps count with it). */
uint64_t flashsim_mutations(const flashsim_t *sim);

/* Power. The k-th program or erase from now (k >= 1) is torn as given, fails,
 * and every later operation fails until flashsim_reboot. k = 0 disarms. */
void flashsim_cut_power_after(flashsim_t *sim, uint64_t k, flashsim_tear_t tear);
bool flashsim_powered(const flashsim_t *sim);
/* Power comes back: the image stays, a pending cut is disarmed. */
void flashsim_reboot(flashsim_t *sim);

/* Read errors: block may be FLASHSIM_ANY_BLOCK for the transient kind. */
void flashsim_fail_reads(flashsim_t *sim, uint32_t block, uint32_t times);
void flashsim_fail_reads_always(flashsim_t *sim, uint32_t block, bool on);

/* Bit flips in the stored image (no counters, no medium rules). */
void flashsim_flip_bit(flashsim_t *sim, uint32_t block, uint32_t offset, unsigned bit);
/* Flips n random bits, in block or anywhere for FLASHSIM_ANY_BLOCK; the
 * positions are stored in out_block/out_offset/out_bit when non-NULL. */
void flashsim_flip_random_bits(flashsim_t *sim, uint32_t block, uint32_t n, uint32_t *out_block,
                               uint32_t *out_offset, uint8_t *out_bit);

/* Bad blocks: ops (FLASHSIM_BAD_*) fail once the block has seen after_cycles
 * erases (0: at once). ops = 0 makes the block good again. */
void flashsim_set_bad(flashsim_t *sim, uint32_t block, uint8_t ops, uint32_t after_cycles);

/* Writes that reach the medium and still report failure, on any block: the
 * next n programs (counted as they are issued) land whole and return
 * FLASHSIM_ERR_IO. */
void flashsim_lie_on_writes(flashsim_t *sim, uint32_t n);

/* The medium (and, for NAND, which pages are programmed) to and from a file,
 * so that an image written on one host can be opened on another. The device
 * loading it must have the same geometry. Both return FLASHSIM_OK or
 * FLASHSIM_ERR_IO. */
int flashsim_save(const flashsim_t *sim, const char *path);
int flashsim_load(flashsim_t *sim, const char *path);

/* Raw access for test set-up and inspection: no rules, counters or faults. */
uint8_t *flashsim_block(flashsim_t *sim, uint32_t block);
void flashsim_poke(flashsim_t *sim, uint32_t block, uint32_t offset, const void *data, uint32_t len);
bool flashsim_block_is_erased(const flashsim_t *sim, uint32_t block);

uint64_t flashsim_random(flashsim_t *sim);
const char *flashsim_tear_name(flashsim_tear_t tear);

#ifdef __cplusplus
}
#endif

#endif /* FLASHSIM_H */
