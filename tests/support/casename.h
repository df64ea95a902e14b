// caseName: names each instance of a parameterized test after its case's
// name field, so that a failure reads as the case it was.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

struct caseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

}  // namespace testing_support
