/* Tables of diff_small.vtor for the differential test. */
DT_FUNCS(tiny, uint8_t)
DT_FUNCS(word, uint16_t)
DT_FUNCS(neg, int8_t)
DT_FUNCS(mid, int32_t)

static const dt_col_t dt_tiny_cols[] = {
    DT_COL(tiny, id, "Id", DT_U8, false, .pk = true),
    DT_COL(tiny, val, "Val", DT_I32, true, .extra = 0),
};

/* TinyId cannot be NULL, so null bits 0 and 1 belong to Score and Big. Big is unsigned 64-bit, but
   its limits are kept in the signed imin and imax fields and must fit there. */
static const dt_col_t dt_word_cols[] = {
    DT_COL(word, id, "Id", DT_U16, false, .pk = true),
    DT_COL(word, tiny_id, "TinyId", DT_U8, false, .fk1 = 1),
    DT_COL(word, score, "Score", DT_F32, true, .extra = 0),
    DT_COL(word, big, "Big", DT_U64, true, .has_range = true, .imin = 0, .imax = 1000000000000LL),
};

static const dt_col_t dt_neg_cols[] = {
    DT_COL(neg, id, "Id", DT_I8, false, .pk = true),
    DT_VB(neg, blob, "Blob", true, 5),
    DT_COL(neg, w, "W", DT_I32, false, .extra = 0),
};

/* fk1 = 3 names dt_tables[2], Neg. NegId, Amount and Flag are the nullable columns, with null bits
   0, 1 and 2. */
static const dt_col_t dt_mid_cols[] = {
    DT_COL(mid, id, "Id", DT_I32, false, .pk = true),
    DT_COL(mid, neg_id, "NegId", DT_I8, true, .fk1 = 3),
    DT_COL(mid, amount, "Amount", DT_I64, true, .has_range = true, .imin = -1000, .imax = 1000),
    DT_COL(mid, flag, "Flag", DT_BOOL, true, .extra = 0),
};

/* Moving a table here means changing the fk1 values that point at it: TinyId holds 1 for Tiny,
   NegId holds 3 for Neg. */
static const dt_table_t dt_tables[] = {
    DT_TABLE(tiny, "Tiny"),
    DT_TABLE(word, "Word"),
    DT_TABLE(neg, "Neg"),
    DT_TABLE(mid, "Mid"),
};

/* The foreign-key trees, for the derived-tree checker. */
static const dc_col_t dt_c_word_tiny[] = {{DC_U8, offsetof(vtor_word_row_t, tiny_id), 1U, -1}};
static const dc_tree_t dt_t_word[] = {{"fk Word.TinyId", true, false, VTOR_FK_WORD_TINYID, dt_c_word_tiny, 1}};
/* The last 0 matches NegId's null bit. TinyId above cannot be NULL and has -1 in that place. */
static const dc_col_t dt_c_mid_neg[] = {{DC_I8, offsetof(vtor_mid_row_t, neg_id), 1U, 0}};
static const dc_tree_t dt_t_mid[] = {{"fk Mid.NegId", true, false, VTOR_FK_MID_NEGID, dt_c_mid_neg, 1}};
#define DT_HAS_TREES 1
/* Tiny and Neg are parents without foreign keys of their own, so they have no entry. */
static const dc_table_t dt_dc_tables[] = {
    {"Word", sizeof(vtor_word_row_t), offsetof(vtor_word_row_t, _null_bits),
     {DC_U16, offsetof(vtor_word_row_t, id), 1U, -1}, VTOR_TABLE_WORD_REPLICAS, dt_word_scan, dt_t_word, 1},
    {"Mid", sizeof(vtor_mid_row_t), offsetof(vtor_mid_row_t, _null_bits),
     {DC_I32, offsetof(vtor_mid_row_t, id), 1U, -1}, VTOR_TABLE_MID_REPLICAS, dt_mid_scan, dt_t_mid, 1},
};
