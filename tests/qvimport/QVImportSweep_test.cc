// The importer's row and end procedures, in a real daemon loop, doing each thing host code may
// do there (uninstall the import's timer or the next one, kill all timers, install, re-time, run
// a nested pass or loop, stop the loop, write a line, start another import), polling or not.
// After each: the sanitizers silent, nothing left unreachable, no hang, and a new import served.
// Besides, an import the host gives up on frees its descriptor however its timer goes.
#include <poll.h>

#include <fstream>
#include <string>

#include "DGChild.h"
#include "Deamon.h"
#include "HostActs.h"
#include "ImportFixture.h"

using dgtest::Report;
using hostacts::Act;
using qvimporttest::FrozenClock;
using qvimporttest::SteppingClock;

namespace {

enum class Site { Row, End };

struct Sweep {
    Site site = Site::Row;
    bool startImport = false;  // the act starts another import instead of a host act
    Act act = Act::Line;
    bool armed = false;
    long other = 0;  // a timer after the import's in the list
    std::string againConfig;
    SkeletonPtr sk = nullptr;
    int turn = 0;
    int rows = 0;
};
Sweep g;

void Here(Site site) {
    if (!g.armed || site != g.site) return;
    g.armed = false;
    if (g.startImport)
        QV_ImportFile(g.againConfig.data(), g.sk, nullptr, nullptr);
    else
        hostacts::Do(g.act, DEAMONGetDefaultHinstance(), DEAMONGetCurrentTimerID(), g.other);
}

void SweepRow(long, void*) {
    ++g.rows;
    Here(Site::Row);
}
void SweepEnd(int) { Here(Site::End); }
void Beat(LTUD) {}

std::string g_config;
void SweepEvents(DEAMONEvents e, LTUD) {
    if (e != DEAMONEventStart) return;
    g.other = DEAMONInstallTimerHandler(1, Beat, 0);
    if (QV_ImportFile(g_config.data(), g.sk, SweepRow, SweepEnd) != 0) Report("not started ");
}
// The import reads its small file at the first pass; a few turns later the loop ends, which
// gives up an import still polling.
void FewTurns(long after) {
    if (!after && ++g.turn >= 6) DEAMONStopDef();
}

// A one-file import in a loop of its own: its rows and end code reported, the loop stopped.
void AgainEnd(int code) {
    Report(("again" + std::to_string(code) + ":" + std::to_string(g.rows) + " ").c_str());
    DEAMONStopDef();
}
void AgainEvents(DEAMONEvents e, LTUD) {
    if (e == DEAMONEventStart && QV_ImportFile(g.againConfig.data(), g.sk, SweepRow, AgainEnd) != 0)
        Report("again not started ");
}
void LongLoop(long after) {
    if (!after && ++g.turn >= 200) DEAMONStopDef();
    if (!after) poll(nullptr, 0, 1);
}

void RunLoop(ServerWaitProcPtr wait, EventProcedurePtr events) {
    DEAMONStart(const_cast<char*>("import"), nullptr, 0);
    DEAMONInstallServerWait(wait);
    DEAMONStart(const_cast<char*>("import"), events, 0);
}

class ImportSweep : public qvimporttest::ImportTest {
protected:
    std::string ConfigFor(const std::string& file, bool polling) const {
        return "[FILE]\nfilename=" + Path(file) + "\nclass=INSTR\nsep=;\nfield=id,name,l\n" +
               (polling ? "incrfiletimer=1\n" : "");
    }

    // One case in a forked child; its report.
    std::string RunCase(Site site, bool polling, bool startImport, Act act) {
        g_config = Write("sweep.conf", ConfigFor("sweep.csv", polling));
        g.againConfig = Write("again.conf", ConfigFor("again.csv", false));
        g.sk = sk_;
        QVImportSetMonotonicClockForTest(FrozenClock);
        const std::string data = Path("sweep.csv");
        auto r = dgtest::RunInChild([&] {
            std::ofstream(data) << "1;one;10\n2;two;20\n";
            std::ofstream(Path("again.csv")) << "7;seven;70\n8;eight;80\n";
            DEAMONSetRealTimerFlag(1);
            MLSetDebugProc(hostacts::CountLine);
            g.site = site;
            g.startImport = startImport;
            g.act = act;
            g.armed = true;
            RunLoop(FewTurns, SweepEvents);
            if (g.armed) Report("not reached ");
            g.turn = 0;
            g.rows = 0;
            RunLoop(LongLoop, AgainEvents);
            if (hostacts::g_refusedStarts > 0) Report("refused ");
            if (hostacts::Leaks() != 0) Report("leaked ");
            return 0;
        });
        EXPECT_TRUE(r.ExitedWith(0)) << "status " << r.status << " report " << r.report;
        return r.report;
    }
};

TEST_F(ImportSweep, RowAndEndProceduresDoEachAct) {
    for (const Site site : {Site::Row, Site::End}) {
        for (const bool polling : {false, true}) {
            const std::string where = std::string(site == Site::Row ? "the row procedure" : "the end procedure") +
                                      (polling ? " of a polling import " : " of a one-file import ");
            for (const hostacts::ActName& a : hostacts::kActs) {
                if (a.act == Act::FreeData) continue;  // the record is the import's (QVImport.h)
                SCOPED_TRACE(where + a.name);
                EXPECT_EQ(a.act == Act::NestedStart ? "again0:2 refused " : "again0:2 ",
                          RunCase(site, polling, false, a.act));
                if (HasFailure()) return;
            }
            SCOPED_TRACE(where + "starts another import");
            EXPECT_EQ("again0:2 ", RunCase(site, polling, true, Act::Line));
            if (HasFailure()) return;
        }
    }
}

// An import the host gives up on, in this process with passes the test drives: its timer
// uninstalled from its row procedure (a pass then removes it), or all timers killed between
// passes (as the loop's end does). Its descriptor and buffers go with the timer.
void UninstallsItsImport(long, void*) { DEAMONUninstallTimerHandler(DEAMONGetCurrentTimerID()); }
void Ends(int) {}

TEST_F(ImportSweep, AnImportGivenUpFreesItsDescriptor) {
    struct Case {
        const char* what;
        bool polling;
        FileImportRowPtr row;
        bool killAfterTick;
    };
    const Case cases[] = {
        {"polling, its row procedure uninstalls its timer", true, UninstallsItsImport, false},
        {"polling, all timers killed between passes", true, nullptr, true},
        {"reading, all timers killed between passes", false, nullptr, true},
    };
    DEAMONSetRealTimerFlag(1);  // makes the default instance, whose passes the test drives
    void* def = DEAMONGetDefaultHinstance();
    ASSERT_NE(nullptr, def);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A polling import reads its file at its first tick; the one-file import is still reading.
        std::string rows;
        for (int i = 0; i < 100; i++) rows += std::to_string(i) + ";n;1\n";
        Write("given.csv", rows);
        std::string config = Write("given.conf", ConfigFor("given.csv", c.polling));
        QVImportSetMonotonicClockForTest(c.polling ? FrozenClock : SteppingClock);
        ASSERT_EQ(0, QV_ImportFile(config.data(), sk_, c.row, Ends));
        DEAMONMangTimers(def);
        unsigned long timers = 0;
        DEAMONStatistics(nullptr, &timers);
        EXPECT_EQ(1u, timers);
        if (c.killAfterTick) DEAMONKillAllTimers(def);
        for (int i = 0; i < 3; i++) DEAMONMangTimers(def);
        DEAMONStatistics(nullptr, &timers);
        EXPECT_EQ(0u, timers);
        EXPECT_EQ(0, hostacts::Leaks());
        DEAMONKillAllTimers(def);
    }
}

}  // namespace
