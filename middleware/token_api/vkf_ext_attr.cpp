// VKF_SetApplicationExtAtttr and VKF_SetContainerExtAtttr: the login flags
// of an application object, changed without any command.
#include "token_api/gm_sc_mgr.h"
#include "token_api/skf_call.h"
#include "token_api/skf_objects.h"
#include "vkf_ext.h"

namespace rx {
namespace skf {

namespace {

void apply_attr(gm_sc_app* app, ULONG attr) {
  switch (attr) {
    case VKF_ATTR_NO_PIN_CHECK: app->set_pin_check(0); break;
    case VKF_ATTR_NO_CERT_CHECK: app->set_cert_check(0); break;
    case VKF_ATTR_LOGGED_IN: app->set_user_logged_in(1); break;
    case VKF_ATTR_LOGGED_OUT: app->set_user_logged_in(0); break;
    default: break;
  }
}

ULONG set_application_ext_attr(HAPPLICATION h, ULONG attr) {
  gm_sc_app* app = find_app(h, nullptr);
  if (!app) return SAR_FAIL;
  apply_attr(app, attr);
  return SAR_OK;
}

ULONG set_container_ext_attr(HCONTAINER h, ULONG attr) {
  gm_sc_app* app = nullptr;
  if (!find_container(h, nullptr, &app) || !app) return SAR_FAIL;
  // Only the two check flags pass through a container.
  if (attr == VKF_ATTR_NO_PIN_CHECK || attr == VKF_ATTR_NO_CERT_CHECK) apply_attr(app, attr);
  return SAR_OK;
}

}  // namespace

}  // namespace skf
}  // namespace rx

extern "C" {

RX_EXPORT ULONG VKF_SetApplicationExtAtttr(HAPPLICATION hApplication, ULONG ulAttr) {
  return rx::skf::skf_call([&] { return rx::skf::set_application_ext_attr(hApplication, ulAttr); });
}

RX_EXPORT ULONG VKF_SetContainerExtAtttr(HCONTAINER hContainer, ULONG ulAttr, ULONG /*ulReserved1*/,
                                         ULONG /*ulReserved2*/) {
  return rx::skf::skf_call([&] { return rx::skf::set_container_ext_attr(hContainer, ulAttr); });
}

}  // extern "C"
