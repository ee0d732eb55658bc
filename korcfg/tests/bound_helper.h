// Fixtures that reach korcfg.so through KorCfgDL, the binding every program
// uses, loaded from the copy in the test's temporary installation.
#pragma once

#include "korcfg_helper.h"
#include "korcfgdl.h"

namespace kortest {

template <class Base>
class BoundTest : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(dl.Load(this->inst() + "korcfg.so")) << dl.GetLastErrorStr();
  }
  void TearDown() override {
    dl.Unload();
    Base::TearDown();
  }

  KorCfgDL dl;
};

using KorCfgBoundTest = BoundTest<KorCfgTest>;
using KorCfgBoundDataTest = BoundTest<KorCfgDataTest>;

}  // namespace kortest
