/*
 * Checks the variable table that var_table_build produces: each declared row is expanded into one
 * entry per channel, E1 stream or parameter instance, and IDs sort by number. It also checks that
 * the byte description made by describe_var_table parses back into the same descriptors, and that
 * the global varTable index and var_row agree with the built map. Most tests build a fresh pair:
 * the expanded table, and the unexpanded one that holds only the declared rows. Entries are
 * compared field by field through same. Tests that use the globals call var_table_init first, and
 * one test shows that a second call does not rebuild them.
 */
#include <gtest/gtest.h>

#include "mgmt/var_table.h"
#include "support/log_capture.h"
#include "tests/board/hex.h"

namespace {

// Equality on the four fields the tests check, used where two maps, or a map and the index, hold
// separate descriptor objects for the same row.
bool same(const MyVarDescriptor& a, const MyVarDescriptor& b)
{
    return a.type == b.type && a.access == b.access && a.name == b.name && a.description == b.description;
}

}   // namespace

TEST(VarTable, ExpandsToEveryInstance)
{
    MyVarTable table, unexpanded;
    var_table_build(table, unexpanded);
    // 54 declared rows, 255 more channels of 14 columns, 7 more E1 streams of
    // 2 and 7 more parameter rows
    EXPECT_EQ(table.size(), 54u + 255 * 14 + 7 * 2 + 7);
    // The unexpanded table keeps only the 40 declared rows, and .30.1.1.0 sorts last among them.
    EXPECT_EQ(unexpanded.size(), 40u);
    EXPECT_EQ(unexpanded.rbegin()->first, ".30.1.1.0");
    // Each ID is the edge of a range: the first and last channel, channel 256 under its .11.1
    // form, and the eighth E1 stream and parameter.
    for (const char* id : {".10.0", ".10.256.3.0", ".11.1.3.0", ".10.256.17.0", ".14.8.2.0", ".30.8.1.0"})
        EXPECT_EQ(table.count(id), 1u) << id;
    // One step past each range, or a column not declared for a channel: none of these may exist.
    for (const char* id : {".10.257.3.0", ".10.2.7.0", ".14.9.1.0", ".30.9.1.0", ".11.2.3.0"})
        EXPECT_EQ(table.count(id), 0u) << id;
    // .11.1.3.0 is channel 256 under its second ID, so it carries the same descriptor as
    // .10.256.3.0.
    EXPECT_TRUE(same(table[".10.256.3.0"], table[".11.1.3.0"]));
    // instances share their row's texts: thousands of rows
    EXPECT_EQ(&table[".10.2.3.0"].description.str(), &table[".10.256.3.0"].description.str());
    // Column 4 is write-only in every channel, here channel 200.
    EXPECT_EQ(table[".10.200.4.0"].access, VAR_WO);

    // numeric order: channel 2 before channel 10, the last channel before .11
    auto it = table.find(".10.2.17.0");
    ASSERT_NE(it, table.end());
    // Column 17 is the last column of a channel, so the next entry is column 1 of channel 3, not
    // channel 20 as text order would give.
    EXPECT_EQ((++it)->first, ".10.3.1.0");
    it = table.find(".10.256.17.0");
    // .11.0 sorts before the .11.1 rows, so it comes straight after channel 256's last column.
    EXPECT_EQ((++it)->first, ".11.0");
}

TEST(VarTable, DescriptionRoundTripsAndLeavesChannel256Out)
{
    MyVarTable table, unexpanded;
    var_table_build(table, unexpanded);
    // Only the unexpanded table is described, and it gives 997 bytes.
    std::string mib = describe_var_table(unexpanded);
    ASSERT_EQ(mib.size(), 997u);
    Bytes head(mib.begin(), mib.begin() + 16);
    EXPECT_EQ(to_hex(head), "01 00 01 01 0B 00 42 6F 61 72 64 54 79 70 65 02");
    EXPECT_EQ(mib.find(std::string("\x0B\x01", 2)), std::string::npos);
    EXPECT_EQ(describe_var_table(table), "") << "channel 256 has no plain byte form";

    MyVarTable parsed;
    // 0 means that the parse succeeded.
    ASSERT_EQ(parse_var_table(parsed, mib), 0);
    for (const auto& [id, d] : unexpanded) {
        ASSERT_EQ(parsed.count(id), 1u) << id;
        EXPECT_TRUE(same(parsed[id], d)) << id;
    }
    // parsed and expanded: everything but the .11.1 rows
    EXPECT_EQ(parsed.size(), table.size() - 14);
    for (const auto& [id, d] : parsed) {
        ASSERT_EQ(table.count(id), 1u) << id;
        EXPECT_TRUE(same(table[id], d)) << id;
    }
}

TEST(VarTable, InitBuildsTheGlobalsOnce)
{
    var_table_init();
    const MyVarDescriptor* status = varTable.find(".10.2.3.0");
    ASSERT_NE(status, nullptr);
    // The descriptor pointer is unchanged after a second init, so the globals were not rebuilt.
    var_table_init();
    EXPECT_EQ(varTable.find(".10.2.3.0"), status) << "built again";
    // The same init also fills the unexpanded global with its 40 rows.
    EXPECT_EQ(varTableUnexpanded.size(), 40u);
}

// The global index answers for exactly the IDs of the built table, each with
// its descriptor.
TEST(VarTable, IndexHoldsTheBuiltTable)
{
    var_table_init();
    MyVarTable table, unexpanded;
    var_table_build(table, unexpanded);
    EXPECT_EQ(varTable.size(), table.size());
    for (const auto& [id, d] : table) {
        const MyVarDescriptor* found = varTable.find(id);
        ASSERT_NE(found, nullptr) << id;
        EXPECT_TRUE(same(*found, d)) << id;
    }
    // These are refused: empty text, a bare dot, prefixes of real IDs, instances out of range, an
    // unknown row, an ID with no leading dot, and an ID with one part too many.
    for (const char* id : {"", ".", ".0", ".10", ".10.257.3.0", ".11.2.3.0", ".30.9.1.0", ".99.0", "1.0", ".10.1.3.0.0"})
        EXPECT_EQ(varTable.find(id), nullptr) << id;
    // the instances of a column share one descriptor
    EXPECT_EQ(varTable.find(".10.2.3.0"), varTable.find(".10.256.3.0"));
}

TEST(VarTable, EveryRowIsReadAsTheTableDescribesIt)
{
    var_table_init();
    // var_rows is the declared row array; each of its rows must be reachable by its own ID with
    // matching fields.
    for (size_t i = 0; i < var_rows_count; i++) {
        const VarRow& r = var_rows[i];
        SCOPED_TRACE(r.id);
        const MyVarDescriptor* d = varTable.find(r.id);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(same(*d, MyVarDescriptor{r.kind, r.access, r.name, r.description}));
        // whatever a controller may read has a reader
        if (r.kind != MyVarValue::TABLE && r.access != VAR_WO) {
            EXPECT_NE(r.read, nullptr);
        }
        // A write-only row is useless without a writer.
        if (r.access == VAR_WO) {
            EXPECT_NE(r.write, nullptr);
        }
    }
}

TEST(VarTable, AnIdFindsItsRowAndInstance)
{
    // var_row maps an ID to its declared row and writes the instance number, even when no row
    // matches.
    struct Case {
        const char* id;
        const char* row;   // null: none
        int instance;
    };
    const Case cases[] = {
        {".16.0", ".16.0", 0},
        {".10.1.3.0", ".10.1.3.0", 1},
        {".10.7.3.0", ".10.1.3.0", 7},
        {".10.256.4.0", ".10.1.4.0", 256},
        {".11.1.4.0", ".10.1.4.0", 256},   // channel 256 as its bytes read
        {".14.8.2.0", ".14.1.2.0", 8},
        {".30.1.1.0", ".30.1.1.0", 1},
        {".30.7.1.0", ".30.7.1.0", 7},     // a parameter's own row
        {".99.0", nullptr, 0},
        {".10.3.99.0", nullptr, 3},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that var_row sets the instance in every case, including the two
        // misses.
        int instance = -1;
        const VarRow* row = var_row(c.id, &instance);
        EXPECT_EQ(row ? std::string(row->id) : "none", c.row ? c.row : "none") << c.id;
        EXPECT_EQ(instance, c.instance) << c.id;
    }
}

TEST(VarTable, ANameWithJunkAfterANumberIsNotFoundAndNotLogged)
{
    // The table matches these as ".6.0"; the rows know no such variable.
    var_table_init();
    for (const char* id : {".6.\n5", ".6.\x1e\x1e" "0", ".6.\r\nlinegw: forged"}) {
        LogCapture log;
        // A lookup with junk must fail quietly: VAR_NOT_FOUND with nothing logged, so newlines,
        // control bytes and forged log lines never reach the log.
        EXPECT_EQ(poller_read_var(id).status, VAR_NOT_FOUND) << id;
        EXPECT_EQ(log.all(), std::vector<std::string>{}) << id;
    }
}
