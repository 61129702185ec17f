/* Tables of diff_packed.vtor for the differential test. */
DT_FUNCS(blob, int64_t)
DT_FUNCS(part, int16_t)

static const dt_col_t dt_blob_cols[] = {
    DT_COL(blob, id, "Id", DT_I64, false, .pk = true),
    DT_VB(blob, data, "Data", false, 3000),
    DT_VB(blob, note, "Note", true, 7),
    DT_COL(blob, level, "Level", DT_I8, true, .has_range = true, .imin = -5, .imax = 5),
    DT_COL(blob, weight, "Weight", DT_F64, true, .has_range = true, .fmin = -1.5, .fmax = 2.5),
    DT_COL(blob, code, "Code", DT_CHAR, true, .extra = 0),
};

/* BlobId points at Blob through fk1 = 1, one more than Blob's position in dt_tables. It leaves
   on_delete out, which makes it zero, DT_RESTRICT. The nullable columns BlobId, Vals and Ratio
   take null bits 0, 1 and 2. */
static const dt_col_t dt_part_cols[] = {
    DT_COL(part, id, "Id", DT_I16, false, .pk = true),
    DT_COL(part, blob_id, "BlobId", DT_I64, true, .fk1 = 1),
    DT_COL(part, vals, "Vals", DT_ARR, true, .extra = 0),
    DT_VB(part, payload, "Payload", false, 40),
    DT_COL(part, flag, "Flag", DT_BOOL, false, .extra = 0),
    DT_COL(part, ratio, "Ratio", DT_F32, true, .extra = 0),
};

/* The order is part of the data: fk1 values and the automatic-key counter slots are positions in
   this array. */
static const dt_table_t dt_tables[] = {
    DT_TABLE(blob, "Blob"),
    DT_TABLE(part, "Part"),
};

/* The foreign-key tree, for the derived-tree checker. */
static const dc_col_t dt_c_part_blob[] = {{DC_I64, offsetof(vtor_part_row_t, blob_id), 1U, 0}};
static const dc_tree_t dt_t_part[] = {{"fk Part.BlobId", true, false, VTOR_FK_PART_BLOBID, dt_c_part_blob, 1}};
#define DT_HAS_TREES 1
/* Blob references no other table, so it has no foreign-key tree and no entry here. */
static const dc_table_t dt_dc_tables[] = {
    {"Part", sizeof(vtor_part_row_t), offsetof(vtor_part_row_t, _null_bits),
     {DC_I16, offsetof(vtor_part_row_t, id), 1U, -1}, VTOR_TABLE_PART_REPLICAS, dt_part_scan, dt_t_part, 1},
};
