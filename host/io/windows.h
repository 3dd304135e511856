// Register windows of this process: virtual ranges that stand for a device's
// registers, each with the model behind it.
#pragma once

#include <l4host/device_model.h>
#include <l4host/types.h>

namespace l4h {

// Reserves an inaccessible range for [phys, phys + size) of a device window
// starting at window_base; *virt receives the address matching phys.
bool windows_map(const std::string &device, uint32_t window_base, uint32_t phys, uint32_t size,
                 std::shared_ptr<DeviceModel> model, l4_addr_t *virt);
bool windows_unmap(l4_addr_t virt, unsigned long size);
void windows_set_model(const std::string &device, std::shared_ptr<DeviceModel> model);

} // namespace l4h
