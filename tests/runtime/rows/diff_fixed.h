/* Tables of diff_fixed.vtor for the differential test. */
DT_FUNCS(station, uint32_t)
DT_FUNCS(sample, uint64_t)

static const dt_col_t dt_station_cols[] = {
    DT_COL(station, id, "Id", DT_U32, false, .pk = true),
    DT_COL(station, name, "Name", DT_CHAR, false, .extra = 0),
    DT_COL(station, elevation, "Elevation", DT_I16, true, .has_range = true, .imin = -500, .imax = 9000),
    DT_COL(station, active, "Active", DT_BOOL, false, .extra = 0),
};

/* The fk1 value counts tables in dt_tables from one, so 1 points at Station and a column that
   leaves it out stays at zero, meaning no foreign key. The upper limit of E is above the 32-bit
   signed maximum of 2147483647 but still fits uint32_t, so limits must be held in a wider type. H
   is limited to plus or minus 2 to the power 53, the span in which a double holds every integer
   exactly. */
static const dt_col_t dt_sample_cols[] = {
    DT_COL(sample, id, "Id", DT_U64, false, .pk = true),
    DT_COL(sample, station_id, "StationId", DT_U32, false, .fk1 = 1),
    DT_COL(sample, a, "A", DT_U8, true, .extra = 0),
    DT_COL(sample, b, "B", DT_I8, true, .has_range = true, .imin = -100, .imax = 100),
    DT_COL(sample, c, "C", DT_U16, true, .extra = 0),
    DT_COL(sample, d, "D", DT_I16, false, .extra = 0),
    DT_COL(sample, e, "E", DT_U32, true, .has_range = true, .imin = 10, .imax = 4000000000LL),
    DT_COL(sample, f, "F", DT_I32, true, .extra = 0),
    DT_COL(sample, g, "G", DT_U64, true, .extra = 0),
    DT_COL(sample, h, "H", DT_I64, true, .has_range = true, .imin = -9007199254740992LL, .imax = 9007199254740992LL),
    DT_COL(sample, temp, "Temp", DT_F32, true, .has_range = true, .fmin = -40.0, .fmax = 125.0),
    DT_COL(sample, v, "V", DT_F64, false, .extra = 0),
    DT_COL(sample, ok, "Ok", DT_BOOL, true, .extra = 0),
    DT_COL(sample, tag, "Tag", DT_CHAR, true, .extra = 0),
    DT_COL(sample, trio, "Trio", DT_ARR, true, .extra = 0),
};

/* Station must stay first, because fk1 = 1 in dt_sample_cols refers to it by position. */
static const dt_table_t dt_tables[] = {
    DT_TABLE(station, "Station"),
    DT_TABLE(sample, "Sample"),
};

/* The foreign-key tree, for the derived-tree checker. */
static const dc_col_t dt_c_sample_station[] = {{DC_U32, offsetof(vtor_sample_row_t, station_id), 1U, -1}};
/* The key column carries -1 in place of a null bit because StationId is not nullable. The closing
   1 is the number of key columns and must match dt_c_sample_station. */
static const dc_tree_t dt_t_sample[] = {
    {"fk Sample.StationId", true, false, VTOR_FK_SAMPLE_STATIONID, dt_c_sample_station, 1}};
#define DT_HAS_TREES 1
/* Station is left out because no index or foreign-key tree is described for it here. The last
   number is the length of dt_t_sample and has to be raised by hand when a tree is added. */
static const dc_table_t dt_dc_tables[] = {
    {"Sample", sizeof(vtor_sample_row_t), offsetof(vtor_sample_row_t, _null_bits),
     {DC_U64, offsetof(vtor_sample_row_t, id), 1U, -1}, VTOR_TABLE_SAMPLE_REPLICAS, dt_sample_scan, dt_t_sample, 1},
};
