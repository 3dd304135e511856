// The application's storage layer over the enciphered-file client.
#include "pv_platform/pv_tee_storage.h"
#include "pv_platform/pv_log.h"

#include <fcntl.h>

#include "fp_core/fp_ta_services.h"
#include "zqtsfs/file_cipher.h"

namespace {

// Callers pass their own __func__, since using it in here would log this helper's name instead.
uint32_t exitWith(const char* function, uint32_t err) { return pv_log_exit("[PV_TA][E][pv_tee_storage]", function, err); }

// The line serves as the format string, so it must hold exactly one %s, which function fills.
void logLine(const char* line, const char* function) {
    pv_log_line(line, function);
}

// Undoes the +1 applied in pv_tee_open_object: descriptor 0 travels as handle 1, which leaves
// handle 0 free to mean that no object is open.
int descriptorOf(pv_so_handle_t handle) { return static_cast<int>(handle) - 1; }

}  // namespace

uint32_t pv_tee_object_exist(const char* name) {
    if (name == nullptr) {
        logLine("[PV_TA][E][pv_tee_storage][%s] invalid parameter", __func__);
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Existence is tested by opening for reading, so an open that fails for another reason is also
    // reported as a missing object. That result returns without an exit line.
    const int fd = fc_open(name, O_RDONLY);
    if (fd < 0) return PV_ERROR_SECURE_OBJECT_NOT_EXIST;
    fc_close(fd);
    return PV_SUCCESS;
}

uint32_t pv_tee_open_object(const char* name, uint32_t mode, pv_so_handle_t* handle) {
    if (name == nullptr || handle == nullptr || (mode != PV_TEE_OPEN_READ && mode != PV_TEE_OPEN_WRITE)) {
        pv_log_line("[PV_TA][E][pv_tee_storage][%s] invalid parameter, object_id=%s, mode=%d, so_handle=%s", __func__,
                       shown(name), static_cast<int>(mode), shown(handle));
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Write mode creates a missing object and empties an existing one at open, so the old content
    // is given up before the first write arrives.
    const int flags = mode == PV_TEE_OPEN_READ ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
    const int fd = fc_open(name, flags);
    // A failed open stores 0 in the handle, a value that the size, read, write and close calls all
    // reject.
    if (fd < 0) {
        *handle = 0;
        return exitWith(__func__, PV_ERROR_OPEN_SECURE_OBJECT_FAILED);
    }
    *handle = static_cast<pv_so_handle_t>(fd) + 1;
    return PV_SUCCESS;
}

uint32_t pv_tee_get_object_size(pv_so_handle_t handle, uint32_t* size) {
    if (handle == 0 || size == nullptr) {
        pv_log_line("[PV_TA][E][pv_tee_storage][%s] invalid parameter, so_handle=%u, object_size=%s", __func__, handle,
                       shown(size));
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    // The size comes back signed, with negative values meaning failure. In that case the caller's
    // size is set to 0, whereas a rejected parameter leaves it untouched.
    const int n = fc_size(descriptorOf(handle));
    if (n < 0) {
        *size = 0;
        return exitWith(__func__, PV_ERROR_READ_SECURE_OBJECT_FAILED);
    }
    *size = static_cast<uint32_t>(n);
    return PV_SUCCESS;
}

uint32_t pv_tee_read_object_data(pv_so_handle_t handle, uint8_t* buffer, uint32_t size) {
    if (handle == 0 || buffer == nullptr) {
        pv_log_line("[PV_TA][E][pv_tee_storage][%s] invalid parameter, so_handle=%u, buffer=%s", __func__, handle,
                       shown(buffer));
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    const int n = fc_read(descriptorOf(handle), buffer, size);
    // Only a full read succeeds: asking for 100 bytes of a 60-byte object fails, though the buffer
    // may already have been changed. The sign is tested first because -1 cast to unsigned is
    // 4294967295, which could equal a requested size.
    if (n < 0 || static_cast<uint32_t>(n) != size) {
        pv_log_line("[PV_TA][E][pv_tee_storage][%s] read so failed, err=%s, errno=%d, size=%u, realCount=%d", __func__,
                       pv_strerror(PV_ERROR_READ_SECURE_OBJECT_FAILED), static_cast<int>(PV_ERROR_READ_SECURE_OBJECT_FAILED),
                       size, n);
        return exitWith(__func__, PV_ERROR_READ_SECURE_OBJECT_FAILED);
    }
    return PV_SUCCESS;
}

uint32_t pv_tee_write_object_data(pv_so_handle_t handle, const uint8_t* buffer, uint32_t size) {
    // A size of 0 is refused here, while pv_tee_read_object_data accepts it.
    if (handle == 0 || buffer == nullptr || size == 0) {
        pv_log_line("[PV_TA][E][pv_tee_storage][%s] invalid parameter, so_handle=%u, buffer=%s, size=%u", __func__,
                       handle, shown(buffer), size);
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    const int n = fc_write(descriptorOf(handle), buffer, size);
    // A short write is as much a failure as an error: the object would be cut.
    if (n < 0 || static_cast<uint32_t>(n) != size) {
        // The raw result is logged in hex, so -1 appears as 0xFFFFFFFF and a short write appears
        // as the count that was written.
        pv_log_line("[PV_TA][E][pv_tee_storage][%s] write so failed=0x%08X", __func__, static_cast<unsigned>(n));
        return exitWith(__func__, PV_ERROR_WRITE_SECURE_OBJECT_FAILED);
    }
    return PV_SUCCESS;
}

uint32_t pv_tee_delete_object(const char* name) {
    if (name == nullptr) {
        pv_log_line("[PV_TA][E][pv_tee_storage][%s] invalid parameter, object_id=%s", __func__,
                       shown(name));
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    // Deleting and renaming report failure with the same code as a failed write, so only the
    // function name in the exit line tells them apart.
    if (fc_unlink(name) < 0) return exitWith(__func__, PV_ERROR_WRITE_SECURE_OBJECT_FAILED);
    return PV_SUCCESS;
}

uint32_t pv_tee_rename_object(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        logLine("[PV_TA][E][pv_tee_storage][%s] invalid parameter", __func__);
        return exitWith(__func__, PV_ERROR_BAD_PARAMS);
    }
    if (fc_rename(from, to) < 0) return exitWith(__func__, PV_ERROR_WRITE_SECURE_OBJECT_FAILED);
    return PV_SUCCESS;
}

void pv_tee_close_object(pv_so_handle_t handle) {
    if (handle == 0) {
        logLine("[PV_TA][E][pv_tee_storage][%s] invalid parameter", __func__);
        return;
    }
    // The close result is dropped, so a caller learns nothing of a failure here. The handle is
    // passed by value and keeps its number in the caller, who must not use it again.
    fc_close(descriptorOf(handle));
}
