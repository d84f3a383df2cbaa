// The shared library exports the whole VKF_* vendor family under plain,
// unmangled names (and SKF_FormatDev beside them).
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// The unmangled names dlsym must find, covering the VKF_* vendor functions and SKF_FormatDev.
const char* const kVendorNames[] = {
    "VKF_AddConnectedDev",       "VKF_Ble_DisableSleep",     "VKF_Ble_GetBroadcastName",
    "VKF_Ble_SetAuthCode",       "VKF_Ble_SetBroadcastName", "VKF_Ble_SetLogo",
    "VKF_ConnectDev",            "VKF_CreateApplicationEx",  "VKF_DevAuth",
    "VKF_DisableCDROM",          "VKF_EraseFirmware",        "VKF_FormatAllDev",
    "VKF_FormatDev",             "VKF_GenRemoteUnlockResponse", "VKF_GenRemoteUnlockResponseEx",
    "VKF_GetDevFormatStatus",    "VKF_GetDevInfo",           "VKF_GetDevOSHandle",
    "VKF_GetDevOSPath",          "VKF_GetDeviceCaps",        "VKF_GetDeviceCount",
    "VKF_GetDeviceType",         "VKF_GetFSMaxCap",          "VKF_GetLatestBtn",
    "VKF_GetRawHWSN",            "VKF_GetTemplate",          "VKF_Get_RW_CD",
    "VKF_LCDTest",               "VKF_LedControl",           "VKF_LockDev",
    "VKF_ReadOemInfo",           "VKF_ReadSectors",          "VKF_SetApplicationExtAtttr",
    "VKF_SetCDHIDBubble",        "VKF_SetContainerExtAtttr", "VKF_SetEnumDeviceString",
    "VKF_SetHIDBubble",          "VKF_SetInquiryString",     "VKF_SetReaderSettings",
    "VKF_SetSerialNumber",       "VKF_SetTemplate",          "VKF_SetUSBVIDPID",
    "VKF_SetUSBVendor",          "VKF_Set_RW_CD",            "VKF_UnblockPIN",
    "VKF_VerifyPIN",             "VKF_WriteOemInfo",         "VKF_WriteSectors",
    "VKF_VerifyFinger",          "VKF_HasFinger",            "VKF_X509Der2RSAPRIVATEKEYBLOB",
    "VKF_QueryFinger",           "VKF_GetFingerDescriptor",
    "SKF_FormatDev",
};

// RTLD_NOW resolves all references at load, so a library with an undefined symbol fails here;
// RTLD_LOCAL keeps its symbols reachable only through this handle.
TEST(VkfExports, EveryVendorFunctionIsExportedByName) {
  void* lib = dlopen(RX_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << dlerror();
  // A C++-mangled export would not match these plain names; EXPECT lets every missing name be
  // reported in one run.
  for (const char* name : kVendorNames) EXPECT_NE(nullptr, dlsym(lib, name)) << name;
  dlclose(lib);
}

}  // namespace
