#pragma once
// Hand-built model pieces shared by the emitter and calculator tests.
#include <string>

#include "core/model/GeneratorConfig.hpp"
#include "core/model/SchemaModel.hpp"

namespace vantorel::testing {

// A small device (4096 blocks of 4 KiB, a four-block cache) for the tests
// that emit runtime text and only look at it.
inline GeneratorConfig SmallRuntimeConfig() {
    GeneratorConfig c;
    c.BlockCount = 4096;
    c.BlockSize = 4096;
    c.CacheSize = 4 * 4096;
    c.SchemaVersion = 1;
    c.SchemaChecksum = "0123456789abcdef";
    return c;
}

inline ColumnDef Col(const std::string& name, TovelType type, bool notNull = true, int32_t len = 0) {
    ColumnDef c;
    c.Name = name;
    c.Type = type;
    c.NotNull = notNull;
    c.ArrayLength = len;
    return c;
}

// Links a Reading table to a Device table: a column deviceId referring to
// Device.id (deleting a device deletes its readings), a nullable payload
// varbinary(payloadLength), and the index byDevice on deviceId.
inline void AddDeviceLink(TableDef& reading, int32_t payloadLength) {
    ColumnDef fk = Col("deviceId", TovelType::UInt32);
    fk.ForeignKey = ForeignKeyDef{"Device", "id", OnDeleteAction::Cascade};
    reading.Columns.push_back(fk);
    reading.Columns.push_back(Col("payload", TovelType::VarBinary, false, payloadLength));
    IndexDef idx;
    idx.Name = "byDevice";
    idx.TableName = reading.Name;
    idx.Columns = {"deviceId"};
    reading.Indexes.push_back(idx);
}

} // namespace vantorel::testing
