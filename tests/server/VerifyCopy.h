#pragma once
// What publish's verification reports of a release after a fault is put into a copy of it.
#include "Helpers.h"
#include "Verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Verifies a copy of `release` that `damage` changed first; with the publisher's keys when given.
inline publish::VerifyReport verifyDamagedCopy(const std::filesystem::path& release,
                                               const std::function<void(const std::filesystem::path&)>& damage,
                                               const std::string& publicKeys = {}) {
    helpers::TempFolder copy("verify_copy");
    // Into a folder that does not exist yet: mingw's copy refuses an existing one.
    const std::filesystem::path folder = copy / "release";
    std::filesystem::copy(release, folder, std::filesystem::copy_options::recursive);
    damage(folder);
    publish::VerifyOptions verify;
    verify.folder = folder;
    verify.publicKeys = publicKeys;
    return publish::Verify(verify);
}

// The report's problems, in order, start as `expected` says, and there are no others.
inline void expectProblems(const publish::VerifyReport& report, const std::vector<std::string>& expected, const std::string& what) {
    ASSERT_EQ(report.problems.size(), expected.size()) << what << ": " << ::testing::PrintToString(report.problems);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(report.problems[i].starts_with(expected[i])) << what << ": " << report.problems[i];
}
