// The MAC source of the _ex PIN commands: the token computes the MAC of
// the new PIN (SKF_MacGen on the token API device `dev`).
#pragma once

#include "apdu/apdu_dev_manager.h"

namespace rx {
namespace pin {

apdu_dev_manager::pin_mac token_mac(void* dev);

}  // namespace pin
}  // namespace rx
