// Starting the algorithm self-check on insertion.
#include "kivratools.h"

#include "common.h"
#include "self_check.h"

void KivraTools::startSelfCheck() {
  if (!selfCheck_) {
    // Made once; later insertions run it again.
    auto* tips = new QSelfCheckTips(this);
    selfCheck_ = new QSelfCheckThread(tips, this);
  }
  if (selfCheck_->isRunning()) return;
  // The handles are taken here, on the window's thread, which owns the
  // cache: the check's thread never reads the cache while it is rebuilt.
  const DEVHANDLE dev = g_pKey->getDevHANDLE();
  const HAPPLICATION app = g_pKey->getAppHAPPLICATION();
  if (QSelfCheckTips* tips = selfCheck_->tips()) tips->selfCheck();
  selfCheck_->startCheck(dev, app);
}
