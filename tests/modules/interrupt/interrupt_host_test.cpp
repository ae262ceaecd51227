// The interrupt contract through the stand-in host: the probe module polls
// the host between blocks and stops when the host reports an interrupt.
#include <gtest/gtest.h>

#include <string>

#include "host_interrupt.h"
#include "mex_harness.h"
#include "threads.h"

namespace {

const std::string probe_path = std::string(TEST_MODULE_DIR) + "/interrupt_probe.mexa64";

struct InterruptProbe : ::testing::Test {
    void TearDown() override { mexhost::clear_interrupt(); }
    mexhost::module probe{probe_path};
};

TEST_F(InterruptProbe, WithoutAnInterruptEveryBlockRunsAndEachIsPolledOnce) {
    mexhost::clear_interrupt();
    mexhost::array blocks = mexhost::make_scalar(5);
    mexhost::call_result r = probe.call(1, {blocks.get()});
    EXPECT_EQ(mexhost::values(r.outputs[0].get()), std::vector<double>{5});
    EXPECT_EQ(r.printed, "probe started\n");
    EXPECT_EQ(mexhost::interrupt_queries(), 5);
}

TEST_F(InterruptProbe, AnInterruptAtAChosenPollEndsTheCallWithNothingLeftAndTheNextCallWorks) {
    mexhost::array blocks = mexhost::make_scalar(1000);
    for (int quiet : {0, 1, 7}) {
        SCOPED_TRACE("interrupt after " + std::to_string(quiet) + " quiet polls");
        const size_t arrays_before = mexhost::live_array_count();
        mexhost::interrupt_after(quiet);
        try {
            probe.call(1, {blocks.get()});
            ADD_FAILURE() << "the call was not interrupted";
        } catch (const mexhost::mex_error& e) {
            EXPECT_EQ(e.id, "probe:interrupted");
            EXPECT_EQ(e.printed, "probe started\n");
            EXPECT_TRUE(e.faults.empty()) << e.faults.front();
        }
        // Stopped at the poll that reported it, not later.
        EXPECT_EQ(mexhost::interrupt_queries(), quiet + 1);
        EXPECT_EQ(mexhost::live_array_count(), arrays_before);

        mexhost::clear_interrupt();
        mexhost::array few = mexhost::make_scalar(3);
        mexhost::call_result r = probe.call(1, {few.get()});
        EXPECT_EQ(mexhost::values(r.outputs[0].get()), std::vector<double>{3});
    }
}

}  // namespace
