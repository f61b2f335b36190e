// The variables a controller can read and write: one row each, with its
// read and write handlers. Both management front-ends (the management link
// and the web commands) read and write through poller_read_var and
// poller_write_var, which find the row and call its handler.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/my_snmp.h"

// What a handler is called for: the ID as it was sent and, for a table
// column, the instance (the channel 1..256, the E1 stream or parameter
// 1..8); 0 for a plain variable.
struct VarRef {
    const std::string& id;
    int instance;
};

// One variable. id is a plain variable (".16.0"), a table (".10.0", whose
// access field holds its instance count) or a table column named by its
// first instance (".10.1.3.0" stands for every channel's status). A later
// instance may have a row of its own when it means something else than the
// first (".30.2.1.0"); the controller is told about the first only.
struct VarRow {
    const char* id;
    int kind;   // MyVarValue::INT8 ... TABLE
    int access;
    const char* name;
    const char* description;
    // Null: reading it is not implemented (answered "not found").
    MyVarValue (*read)(const VarRef& at);
    // The status of the write once it passed the checks; null: the write
    // changes nothing.
    int (*write)(const VarRef& at, const MyVarValue& value);
};

// Every row, in ID order.
extern const VarRow var_rows[];
extern const size_t var_rows_count;

// The row of an ID the table holds, and its instance; null for any other.
const VarRow* var_row(const std::string& id, int* instance);

// Every ID a controller may name with its descriptor, the instances of a
// table column sharing their column's: a sorted array rather than a map, as
// the channels' thousands of instances take 40 bytes each instead of a map
// node's 112.
class VarIndex {
public:
    void build(const MyVarTable& table);
    // Null for an ID the table does not hold.
    const MyVarDescriptor* find(const std::string& id) const;
    size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }

private:
    std::vector<std::pair<std::string, const MyVarDescriptor*>> ids_;   // in var_id_less order
    std::vector<std::unique_ptr<const MyVarDescriptor>> descriptors_;
};

// Built once by var_table_init and read without a lock afterwards, by the
// poller thread and by web server threads.
extern VarIndex varTable;
// The rows as declared, before expansion: the "mib" variable describes these.
extern MyVarTable varTableUnexpanded;

// Fills table with the declared rows and expanded instances, and unexpanded
// with the rows a controller is told about.
void var_table_build(MyVarTable& table, MyVarTable& unexpanded);
// Builds the two global tables; call once before any reader starts.
void var_table_init();

// Reads one variable; the result's status says whether it could. Poller
// thread and web server threads.
MyVarValue poller_read_var(const std::string& id);
// Writes one variable: a Set of the chassis controller (strict types) or the
// web API's "snmpset" (any integer for an integer row). 0 when the write
// passed the checks (the effect's own failures are logged), 1 not found, 2
// read-only, 3 wrong type, 5 when this gateway cannot carry the write out.
// Any thread.
int poller_write_var(const std::string& id, const MyVarValue& value, bool strict);
