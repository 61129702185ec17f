/* A model of the rows of the repair-pass tests (machine.vtor): accounts with
 * two unique indexes, entries with a unique and a non-unique index and a
 * reference; random fills through the table API; a check that the database
 * holds exactly the model's rows and that every index agrees with its table.
 * Include after repair_fixture.h and vtor_indexes.c. */
#ifndef MACHINE_MODEL_H
#define MACHINE_MODEL_H

/* Ids run from 1 to this number, so the arrays below have one element more and leave element 0
   unused. */
#define ACCOUNTS 64U
#define ENTRIES 400U

typedef struct
{
    /* The row counts only while this is true; a refused insert can leave a filled row behind with
       the flag still false. */
    bool present;
    vtor_account_row_t row;
} acc_slot_t;

typedef struct
{
    bool present;
    vtor_entry_row_t row;
} ent_slot_t;

typedef struct
{
    acc_slot_t acc[ACCOUNTS + 1U];
    ent_slot_t ent[ENTRIES + 1U];
} mm_rows_t;

/* The rows known to be committed. Being static, it exists once in each source file that includes
   this header. */
static mm_rows_t mm;
static uint64_t mm_rng;

static inline uint32_t mm_rnd(uint32_t n)
{
    /* The result lies in 0 to n - 1, so callers add 1 to get an id. */
    return tk_rnd(&mm_rng, n);
}

/* Key values stay unique by construction: pk and amount follow the id. */
static inline vtor_account_row_t mm_make_account(uint32_t id)
{
    vtor_account_row_t r;
    /* Zeroing also fills the bytes of code after its terminator. mm_account_equal() and the ByCode
       check compare the whole array, so leftovers there would count as a difference. */
    memset(&r, 0, sizeof(r));
    r.id = id;
    /* Id 5 gives pk 16 and id 64 gives 193; different ids cannot share a value. */
    r.pk = id * 3U + 1U;
    /* Runs from -3 to 3, so negative values occur in the index key as well: id 1 gives -2, id 6
       gives 3. */
    r.problem = (int16_t)((int)(id % 7U) - 3);
    if (id == 5U) /* a unique key holds one NULL at most */
    {
        vtor_account_set_null_code(&r);
    }
    else
    {
        snprintf(r.code, sizeof(r.code), "c%05u", (unsigned)id);
    }
    /* Eighths are exact in a double, so a stored balance can be compared with ==. The range is
       -5000 to 7499.875. */
    r.balance = (double)mm_rnd(100000U) / 8.0 - 5000.0;
    return r;
}

static inline vtor_entry_row_t mm_make_entry(uint16_t id, uint32_t account_id)
{
    vtor_entry_row_t r;
    uint32_t i;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.account_id = account_id;
    /* Id 1 gives 223 and id 2 gives 1223, so amounts are distinct too. */
    r.amount = (int64_t)id * 1000 - 777;
    if (id % 6U == 0U)
    {
        vtor_entry_set_null_memo(&r);
    }
    else
    {
        /* The length may be anything from 0 to the full size of memo. An empty memo is not a null
           one, and mm_entry_equal() tells them apart. */
        r.memo_len = mm_rnd((uint32_t)sizeof(r.memo) + 1U);
        for (i = 0U; i < r.memo_len; i++)
        {
            /* The cast wraps: for id 20 the first byte is 260 modulo 256, which is 4. */
            r.memo[i] = (uint8_t)(id * 13U + i);
        }
    }
    return r;
}

typedef struct
{
    uint32_t accounts;
    uint32_t entries;
} mm_batch_t;

/* Inserts up to the given numbers of new random rows; the model follows only
 * once the caller knows the commit went through (mm_pending). */
static mm_rows_t mm_pending;

/* Works on mm_pending alone, so an error on the way leaves mm as it was. Each draw is one attempt:
   it is skipped, not repeated, when the id is taken, so a batch may add fewer rows than asked for. */
static inline vtor_status_t mm_insert_cb(vtor_txn_t *txn, void *user)
{
    const mm_batch_t *b = (const mm_batch_t *)user;
    uint32_t i;
    for (i = 0U; i < b->accounts; i++)
    {
        uint32_t id = 1U + mm_rnd(ACCOUNTS);
        vtor_status_t st;
        if (mm_pending.acc[id].present)
        {
            continue;
        }
        mm_pending.acc[id].row = mm_make_account(id);
        st = vtor_account_insert(txn, &mm_pending.acc[id].row);
        if (st != VTOR_OK)
        {
            return st;
        }
        /* Set only after the insert succeeded, so that a later draw of the same id in this batch
           is skipped. */
        mm_pending.acc[id].present = true;
    }
    for (i = 0U; i < b->entries; i++)
    {
        uint16_t id = (uint16_t)(1U + mm_rnd(ENTRIES));
        uint32_t acc = 1U + mm_rnd(ACCOUNTS);
        vtor_status_t st;
        /* An entry must refer to an existing account. The lookup in mm_pending also accepts
           accounts inserted earlier in this same transaction. */
        if (mm_pending.ent[id].present || !mm_pending.acc[acc].present)
        {
            continue;
        }
        mm_pending.ent[id].row = mm_make_entry(id, acc);
        st = vtor_entry_insert(txn, &mm_pending.ent[id].row);
        if (st != VTOR_OK)
        {
            return st;
        }
        mm_pending.ent[id].present = true;
    }
    return VTOR_OK;
}

/* One write transaction of random inserts; the model takes them when it
 * commits. */
static inline vtor_status_t mm_insert_batch(vtor_db_t *db, uint32_t accounts, uint32_t entries)
{
    mm_batch_t b = {accounts, entries};
    vtor_status_t st;
    /* Starts from the committed rows, which also throws away what a failed batch left in
       mm_pending. */
    mm_pending = mm;
    st = vtor_transaction_write(db, mm_insert_cb, &b);
    if (st == VTOR_OK)
    {
        mm = mm_pending;
    }
    return st;
}

/* Random rows: first accounts, then entries that refer to them. */
static inline bool mm_fill(vtor_db_t *db, uint64_t seed, uint32_t accounts, uint32_t entries)
{
    uint32_t t;
    /* The generator state depends on the seed alone, so a run can be repeated; seed 0 gives state
       1. */
    mm_rng = seed * UINT64_C(0x9E3779B97F4A7C15) + 1U;
    memset(&mm, 0, sizeof(mm));
    /* Four transactions of accounts / 4 + 1 draws: 16 accounts make 4 times 5, or 20 draws.
       Entries below take eight transactions, so 60 make 64 draws. The number of rows is therefore
       approximate, and callers count them when it matters. */
    for (t = 0U; t < 4U && accounts > 0U; t++)
    {
        vtor_status_t st = mm_insert_batch(db, accounts / 4U + 1U, 0U);
        if (st != VTOR_OK)
        {
            fprintf(stderr, "fill: accounts: status %d\n", (int)st);
            return false;
        }
    }
    for (t = 0U; t < 8U && entries > 0U; t++)
    {
        vtor_status_t st = mm_insert_batch(db, 0U, entries / 8U + 1U);
        if (st != VTOR_OK)
        {
            fprintf(stderr, "fill: entries: status %d\n", (int)st);
            return false;
        }
    }
    return true;
}

static inline uint32_t mm_count_accounts(const mm_rows_t *m)
{
    uint32_t i;
    uint32_t n = 0U;
    for (i = 1U; i <= ACCOUNTS; i++)
    {
        n += m->acc[i].present ? 1U : 0U;
    }
    return n;
}

static inline uint32_t mm_count_entries(const mm_rows_t *m)
{
    uint32_t i;
    uint32_t n = 0U;
    for (i = 1U; i <= ENTRIES; i++)
    {
        n += m->ent[i].present ? 1U : 0U;
    }
    return n;
}

/* ---- What the database must hold ---------------------------------------------------- */

typedef struct
{
    const mm_rows_t *m;
    /* Number of differences found. The check carries on after each one, so a single run reports
       them all. */
    unsigned bad;
    /* For callers that expect a mismatch and do not want it printed. */
    bool quiet;
} mm_check_t;

#define MM_SAY(c, ...) ((void)((c)->quiet ? 0 : fprintf(stderr, __VA_ARGS__)))

static inline bool mm_entry_equal(const vtor_entry_row_t *a, const vtor_entry_row_t *b)
{
    if (a->id != b->id || a->account_id != b->account_id || a->amount != b->amount
        || vtor_entry_is_null_memo(a) != vtor_entry_is_null_memo(b))
    {
        return false;
    }
    /* With a null memo the length and bytes are ignored; otherwise only the first memo_len bytes
       are compared, as the rest of the array is not part of the value. */
    return vtor_entry_is_null_memo(a) || (a->memo_len == b->memo_len && memcmp(a->memo, b->memo, a->memo_len) == 0);
}

static inline bool mm_account_equal(const vtor_account_row_t *a, const vtor_account_row_t *b)
{
    return a->id == b->id && a->pk == b->pk && a->problem == b->problem && a->balance == b->balance
           && vtor_account_is_null_code(a) == vtor_account_is_null_code(b)
           && (vtor_account_is_null_code(a) || memcmp(a->code, b->code, sizeof(a->code)) == 0);
}

/* Every row of the model reads back equal, no other row exists, and each
 * index holds one entry per row, with the row's key values. */
static inline vtor_status_t mm_check_cb(vtor_txn_t *txn, void *user)
{
    mm_check_t *c = (mm_check_t *)user;
    uint32_t i;
    uint32_t n;
    vtor_status_t st;
    for (i = 1U; i <= ACCOUNTS; i++)
    {
        vtor_account_row_t r;
        st = vtor_account_get(txn, i, &r);
        /* An absent row must answer exactly VTOR_ERR_NOT_FOUND. Any other error counts as a
           difference, so a damaged tree cannot pass for a missing row. The row r is read only
           after VTOR_OK. */
        if (c->m->acc[i].present ? (st != VTOR_OK || !mm_account_equal(&r, &c->m->acc[i].row))
                                 : st != VTOR_ERR_NOT_FOUND)
        {
            MM_SAY(c, "account %u: status %d\n", (unsigned)i, (int)st);
            c->bad++;
        }
    }
    for (i = 1U; i <= ENTRIES; i++)
    {
        vtor_entry_row_t r;
        st = vtor_entry_get(txn, (uint16_t)i, &r);
        if (c->m->ent[i].present ? (st != VTOR_OK || !mm_entry_equal(&r, &c->m->ent[i].row))
                                 : st != VTOR_ERR_NOT_FOUND)
        {
            MM_SAY(c, "entry %u: status %d\n", (unsigned)i, (int)st);
            c->bad++;
        }
    }
    {
        vtor_index_account_bypk_iter_t it;
        uint32_t pk = 0U;
        int16_t problem = 0;
        uint32_t id = 0U;
        n = 0U;
        st = vtor_index_account_bypk_scan_open(txn, &it);
        /* st carries the result of the open into the loop and the reason for its end out of it, so
           a failed open skips the loop and is caught by the test for VTOR_DONE. */
        while (st == VTOR_OK && (st = vtor_index_account_bypk_scan_next(txn, &it, &pk, &problem, &id)) == VTOR_OK)
        {
            /* The range of id is tested first, because the id read from the index is then used to
               index the model's array. */
            if (id == 0U || id > ACCOUNTS || !c->m->acc[id].present || c->m->acc[id].row.pk != pk
                || c->m->acc[id].row.problem != problem)
            {
                MM_SAY(c, "ByPk entry (%u, %d) -> %u\n", (unsigned)pk, (int)problem, (unsigned)id);
                c->bad++;
            }
            n++;
        }
        /* The loop sees only entries that exist; the count finds rows without one. With 20
           accounts and 19 correct entries the check fails here. */
        if (st != VTOR_DONE || n != mm_count_accounts(c->m))
        {
            MM_SAY(c, "ByPk: status %d, %u entries\n", (int)st, (unsigned)n);
            c->bad++;
        }
    }
    {
        vtor_index_account_bycode_iter_t it;
        char code[8];
        bool code_null = false;
        uint32_t id = 0U;
        n = 0U;
        st = vtor_index_account_bycode_scan_open(txn, &it);
        while (st == VTOR_OK
               && (st = vtor_index_account_bycode_scan_next(txn, &it, code, &code_null, &id)) == VTOR_OK)
        {
            /* An id outside the model becomes NULL, which the condition below tests before it
               reads the row. */
            const vtor_account_row_t *r = (id >= 1U && id <= ACCOUNTS) ? &c->m->acc[id].row : NULL;
            if (r == NULL || !c->m->acc[id].present || code_null != (vtor_account_is_null_code(r) != 0U)
                || (!code_null && memcmp(code, r->code, sizeof(code)) != 0))
            {
                MM_SAY(c, "ByCode entry -> %u\n", (unsigned)id);
                c->bad++;
            }
            n++;
        }
        if (st != VTOR_DONE || n != mm_count_accounts(c->m))
        {
            MM_SAY(c, "ByCode: status %d, %u entries\n", (int)st, (unsigned)n);
            c->bad++;
        }
    }
    {
        vtor_index_entry_byamount_iter_t it;
        int64_t amount = 0;
        uint16_t id = 0U;
        n = 0U;
        st = vtor_index_entry_byamount_scan_open(txn, &it);
        while (st == VTOR_OK && (st = vtor_index_entry_byamount_scan_next(txn, &it, &amount, &id)) == VTOR_OK)
        {
            if (id == 0U || id > ENTRIES || !c->m->ent[id].present || c->m->ent[id].row.amount != amount)
            {
                MM_SAY(c, "ByAmount entry %lld -> %u\n", (long long)amount, (unsigned)id);
                c->bad++;
            }
            n++;
        }
        if (st != VTOR_DONE || n != mm_count_entries(c->m))
        {
            MM_SAY(c, "ByAmount: status %d, %u entries\n", (int)st, (unsigned)n);
            c->bad++;
        }
    }
    {
        vtor_index_entry_byaccount_iter_t it;
        uint32_t acc = 0U;
        uint16_t id = 0U;
        n = 0U;
        st = vtor_index_entry_byaccount_scan_open(txn, &it);
        /* Several entries may share an account here, so the total is compared with the number of
           entries, not of accounts. */
        while (st == VTOR_OK && (st = vtor_index_entry_byaccount_scan_next(txn, &it, &acc, &id)) == VTOR_OK)
        {
            if (id == 0U || id > ENTRIES || !c->m->ent[id].present || c->m->ent[id].row.account_id != acc)
            {
                MM_SAY(c, "ByAccount entry %u -> %u\n", (unsigned)acc, (unsigned)id);
                c->bad++;
            }
            n++;
        }
        if (st != VTOR_DONE || n != mm_count_entries(c->m))
        {
            MM_SAY(c, "ByAccount: status %d, %u entries\n", (int)st, (unsigned)n);
            c->bad++;
        }
    }
    /* VTOR_OK even when differences were found; they are passed on in c->bad, which mm_matches()
       tests together with this status. */
    return VTOR_OK;
}

/* Whether the database holds exactly the rows of m, with agreeing indexes. */
static inline bool mm_matches(vtor_db_t *db, const mm_rows_t *m, bool quiet)
{
    mm_check_t c;
    c.m = m;
    c.bad = 0U;
    c.quiet = quiet;
    /* The order matters: bad is read only after the transaction has run the check, and a
       transaction that failed gives false even with bad still at 0. */
    return vtor_transaction_read(db, mm_check_cb, &c) == VTOR_OK && c.bad == 0U;
}

#endif /* MACHINE_MODEL_H */
