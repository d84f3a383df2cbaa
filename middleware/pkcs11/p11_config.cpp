// The module's exported configuration data with its built-in defaults. A
// host application may overwrite it before C_Initialize; V_SetEnumString
// overwrites the first three.
#include "rx7100_pkcs11.h"

extern "C" {

// Device-matching criteria in a fixed 1024-byte buffer; a host that overwrites it must stay within
// that size, terminator included.
RX_EXPORT char g_p11_device_criteria[1024] =
    "rx7100,vid_7e3b&pid_db08|vid_7e3b&pid_e618|vid_7e3b&pid_f603,"
    "vid_7e3b&pid_e618|vid_7e3b&pid_f603";
RX_EXPORT char g_p11_oem_id[64] = "*";
RX_EXPORT char g_pkcs11_app_name[64] = "RX7100RSA";
RX_EXPORT char g_default_app_name[64] = "RX7100RSA";
RX_EXPORT char g_oemId[64] = "*";
// Single-byte flags: monitoring with a thread is on by default, while high speed, the
// PIN-initialised check and the mscng flag are off.
RX_EXPORT unsigned char g_mondev_with_thread = 1;
RX_EXPORT unsigned char g_is_support_high_speed = 0;
RX_EXPORT unsigned char g_check_pin_inited_flag = 0;
RX_EXPORT unsigned char g_support_mscng = 0;
RX_EXPORT char g_cert_issuer[128] = "";
// Only the first 16 of the 32 bytes are set; the rest are zero.
RX_EXPORT unsigned char g_dev_auth_key[32] = {'5', '0', '9', '3', '8', '1', '7', '2',
                                              '4', '6', '0', '5', '9', '3', '8', '1'};

// Members left out of the braces are zero-filled, and the trailing integers fill the numeric
// fields in declaration order.
RX_EXPORT CK_TOKEN_INIT_PARAM g_device_init_param = {
    {'R', 'X', '7', '1', '0', '0'},
    {'T', 'a', 'v', 'r', 'i', 'n'},
    {'T', 'a', 'v', 'r', 'i', 'n'},
    {'q', 'o', 'r', 'v', 'x'},
    {'6', '0', '9', '1', '7', '2', '5', '3'},
    10, 10, 4, 16, 4, 16};

// serialNumber and the last member start zero-filled.
RX_EXPORT CK_TOKEN_INFO g_oem_token_info = {
    {'R', 'X', '7', '1', '0', '0'},  // label
    {'T', 'a', 'v', 'r', 'i', 'n'},  // manufacturerID
    {'R', 'X', '7', '1', '0', '0'},  // model
    {},                              // serialNumber
    CKF_RNG | CKF_LOGIN_REQUIRED | CKF_DUAL_CRYPTO_OPERATIONS,
    0, 0, 0, 0, 16, 4,
    CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION,
    CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION,
    {1, 0}, {1, 0}, {}};

}  // extern "C"

// These size checks catch any change in the layout or packing of the exported records at compile
// time.
static_assert(sizeof(CK_TOKEN_INIT_PARAM) == 166, "packed token initialisation record");
static_assert(sizeof(CK_TOKEN_INFO) == 208, "token information record");
