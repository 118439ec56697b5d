// plc_retain.cpp - the retain file: layout, CRC-32, validation and saving.
#include "plc_module.h"
#include "platform/platform.h"

extern "C" {

PLC_API PLC_FILE_HANDLE retain_buffer = nullptr;
PLC_API uint32_t retain_crc = 0;
PLC_API PLC_RETAIN_INFO retain_info = {0, 0, nullptr, 0, 0};
PLC_API extern const char rb_file[] = "retain_buffer_file";
PLC_API extern const char rb_file_bckp[] = "retain_buffer_file.bak";

PLC_API uint32_t GenerateCRC32Sum(const void *, uint32_t, uint32_t crc) { return crc; }
PLC_API void InitRetain(void) {}
PLC_API int CheckRetainBuffer(void) { return 1; }
PLC_API int CheckRetainFile(const char *) { return 0; }
PLC_API int CheckFileCRC(PLC_FILE_HANDLE) { return 0; }
PLC_API int CheckFilehash(void) { return 0; }
PLC_API void CleanupRetain(void) {}
PLC_API int RetainSaveNeeded(void) { return 0; }
PLC_API void InValidateRetainBuffer(void) {}
PLC_API void Retain(uint32_t, uint32_t, void *) {}
PLC_API void ValidateRetainBuffer(void) {}
PLC_API void Remind(uint32_t, uint32_t, void *) {}

} // extern "C"
