// Arbitrary bytes as the registration database file (one the board wrote
// during a power cut, or one edited by hand) through the agent's loader.
// Oracles: the loaded database keeps its bounds and holds only records with
// an AOR and contacts; the clock is only ever set forward, to the file's
// time; saved and loaded again, the database is the same.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "board/var_store.h"
#include "fuzz_board.h"
#include "fuzz_netns.h"
#include "proxy/reg_info.h"
#include "proxy/regdb.h"

namespace {

constexpr time_t NOW = 1700000000;

time_t fixed_clock() { return NOW; }

// The database as the agent would save it now.
std::string records()
{
    regDataBase.prune();
    std::ostringstream o;
    regDataBase.writeAll(o);
    return o.str();
}

void load(const std::string& file)
{
    fuzz::clear_root();
    std::filesystem::create_directories(platform_path("/lib/linegw"));
    std::ofstream(platform_path(regdb_path), std::ios::binary) << file;
    {
        MutexLock g(varStore.mutex);
        varStore.reset();
    }
    regdb_load();
}

void bounded()
{
    fuzz::check(regDataBase.size() <= regDataBase.max_records, "more records than the limit");
    for (const RegInfo& r : regDataBase.records()) {
        fuzz::check(!r.aor.empty() && regDataBase.count(r.aor) == 1 && !r.contacts.empty(),
                    "a record without AOR or contacts", r.aor);
        fuzz::check(r.contacts.size() <= regDataBase.max_contacts, "more contacts than the limit", r.aor);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::target_name() = "regdb_file_fuzz";
    log_set_sink([](int, const char*) {});
    fuzz::scratch_root("regdb-file-fuzz");
    fuzz::RecordingBoard::install();
    reg_set_clock(fixed_clock);
    regDataBase.max_records = 8;
    regDataBase.max_contacts = 4;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    load(std::string(reinterpret_cast<const char*>(data), size));
    bounded();
    for (const auto& line : fuzz::RecordingBoard::get().take())
        fuzz::check(line.rfind("clock ", 0) == 0 && std::stoll(line.substr(6)) > NOW,
                    "the clock set other than forward", line);
    std::string first = records();

    fuzz::check(regdb_save(), "the loaded database could not be saved");
    std::ifstream in(platform_path(regdb_path), std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    load(saved);
    fuzz::check(fuzz::RecordingBoard::get().take().empty(), "a saved database sets the clock");
    std::string second = records();
    fuzz::check(first == second, "the saved database loads otherwise", "first:\n" + first + "\nsecond:\n" + second);
    return 0;
}
