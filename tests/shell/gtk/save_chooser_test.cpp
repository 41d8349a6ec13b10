// The desktop backend's save dialog, read back from the chooser it builds before it is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/gtk/display.hpp"
#include "shell/gtk/test_hooks.hpp"

namespace quarn {
namespace {

using test::gtk_ready;

TEST(SaveChooser, AsksBeforeReplacingAndFiltersInAnyLetterCase) {
  if (!gtk_ready()) GTEST_SKIP() << "no display, and Xvfb did not start";
  const std::vector<std::string> names = {"plan.pdf", "PLAN.PDF", "Plan.Pdf", "plan.pdf.txt", "plan.xpdf",
                                          "pdf",      "plan.txt", "plan.pDf"};
  struct Case {
    const char* what;
    SaveDialog dialog;
    std::vector<std::string> shown;
  };
  // Names are matched on their ending after a dot, whatever the letter case: plan.pDf stays, while
  // plan.pdf.txt, plan.xpdf and the bare pdf drop out. With an empty filter name and pattern all
  // eight names must come back. The vectors are compared whole, so the chooser must also keep the
  // order given.
  const Case cases[] = {
      {"a PDF", {"/tmp", "Plan - Quarn.pdf", "PDF", "pdf"}, {"plan.pdf", "PLAN.PDF", "Plan.Pdf", "plan.pDf"}},
      {"without a filter", {"", "notes.txt", "", ""}, names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const gtk::SaveChooserSetup setup = gtk::read_save_chooser(c.dialog, names);
    EXPECT_TRUE(setup.asks_before_replacing);
    EXPECT_EQ(setup.shown, c.shown);
  }
}

}  // namespace
}  // namespace quarn
