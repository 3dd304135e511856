// Storage layer of the application's named objects: whole files of the
// enciphered-file client in the storage space the trusted file system was
// initialised with. Every failure logs its line and the exit line.
#pragma once

#include <cstdint>

// Handle of an open object; 0 is no handle. (The client's descriptor + 1, so
// that a descriptor 0 stays a valid handle.)
using pv_so_handle_t = uint32_t;

inline constexpr uint32_t PV_TEE_OPEN_READ = 1;   // read-only
inline constexpr uint32_t PV_TEE_OPEN_WRITE = 2;  // write-only, created and truncated

// 0 when the object opens, PV_ERROR_SECURE_OBJECT_NOT_EXIST when not.
uint32_t pv_tee_object_exist(const char* name);
uint32_t pv_tee_open_object(const char* name, uint32_t mode, pv_so_handle_t* handle);
uint32_t pv_tee_get_object_size(pv_so_handle_t handle, uint32_t* size);
// Reads exactly `size` bytes (PV_ERROR_READ_SECURE_OBJECT_FAILED when short).
uint32_t pv_tee_read_object_data(pv_so_handle_t handle, uint8_t* buffer, uint32_t size);
uint32_t pv_tee_write_object_data(pv_so_handle_t handle, const uint8_t* buffer, uint32_t size);
uint32_t pv_tee_delete_object(const char* name);
// Replaces `to` by `from` in one step.
uint32_t pv_tee_rename_object(const char* from, const char* to);
void pv_tee_close_object(pv_so_handle_t handle);
