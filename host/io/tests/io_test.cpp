// The io server stand-in: device lookup by name, register windows, and the
// accessors reaching the model behind them.
#include <gtest/gtest.h>
#include <l4host/device_model.h>
#include <l4host/l4.h>
#include <l4host/testing.h>

using l4h::testing::TestTask;

namespace {

// Checks the io calls from inside a task: lookup and resource search, accessors against a
// substitute model, and a raw access to a window. Counter makes accesses observable: offset 0x218
// returns a running count of its reads, and other offsets return the last value written. The model
// is installed before the window is requested, and the test keeps its pointer to check the count
// after the task has run.
class Counter : public l4h::DeviceModel {
public:
  uint32_t read32(uint32_t off) override { return off == 0x218 ? ++reads : last; }
  void write32(uint32_t, uint32_t v) override { last = v; }
  uint32_t reads = 0, last = 0;
};

TEST(Io, LooksUpTheSystemsDevicesByName) {
  TestTask t("io-lookup");
  t.run([&] {
    for (const char *name : {"MTK6753_SPI1", "MTK67xx_SEC_TIME", "MTK6753_GIC", "MTK6753_CRYPTO",
                             "MTK6753_CP_POWER", "MTK6753_TRNG", "MTK6795_MMC0", "MTK6795_GPIO"})
      EXPECT_EQ(l4io_lookup_device(name, nullptr, nullptr, nullptr), 0) << name;
    EXPECT_EQ(l4io_lookup_device("MTK6795_SPI", nullptr, nullptr, nullptr), -L4_ENODEV);
    l4io_device_handle_t dh;
    l4io_resource_handle_t rh;
    l4io_device_t dev;
    ASSERT_EQ(l4io_lookup_device("MTK6753_SPI1", &dh, &dev, &rh), 0);
    EXPECT_EQ(dev.num_resources, 2u);
    l4io_resource_t res;
    // The device lookup set rh to 0, so the search passes the memory resource and stops at the
    // interrupt.
    ASSERT_EQ(l4io_lookup_resource(dh, L4IO_RESOURCE_IRQ, &rh, &res), 0);
    EXPECT_EQ(res.start, res.end);
    EXPECT_LT(l4io_lookup_resource(dh, L4IO_RESOURCE_IRQ, &rh, &res), 0); // only one
  });
}

TEST(Io, AccessorsReachTheModelAndAreTraced) {
  TestTask t("io-mmio");
  auto model = std::make_shared<Counter>();
  ASSERT_TRUE(l4h::io_set_model("MTK67xx_SEC_TIME", model));
  l4h::io_set_trace(true);
  t.run([&] {
    l4io_device_handle_t dh;
    l4io_resource_handle_t rh;
    ASSERT_EQ(l4io_lookup_device("MTK67xx_SEC_TIME", &dh, nullptr, &rh), 0);
    l4_addr_t base = l4io_request_resource_iomem(dh, &rh);
    ASSERT_NE(base, 0u);
    EXPECT_EQ(base >> 32, 0u);
    EXPECT_EQ(mmio_read32(base + 0x218), 1u);
    EXPECT_EQ(readl(base + 0x218), 2u);
    writel(0x55, base + 4);
    // Offset 8 was never written; Counter ignores the offset of a write, so the value stored
    // through offset 4 comes back.
    EXPECT_EQ(mmio_read32(base + 8), 0x55u);
    // The first request left rh at 1, past the only memory resource.
    EXPECT_EQ(l4io_request_resource_iomem(dh, &rh), 0u); // no second window
  });
  auto tr = l4h::io_trace();
  ASSERT_GE(tr.size(), 4u);
  // Entries 0 and 1 are the two reads at 0x218, which makes the write entry 2.
  EXPECT_EQ(tr[2].write, true);
  EXPECT_EQ(tr[2].offset, 4u);
  EXPECT_EQ(tr[2].device, "MTK67xx_SEC_TIME");
  EXPECT_EQ(model->reads, 2u);
}

TEST(IoDeathTest, RawAccessToAWindowTraps) {
  TestTask t("io-raw");
  l4_addr_t base = 0;
  t.run([&] {
    l4io_device_handle_t dh;
    l4io_resource_handle_t rh;
    ASSERT_EQ(l4io_lookup_device("MTK6753_GIC", &dh, nullptr, &rh), 0);
    base = l4io_request_resource_iomem(dh, &rh);
  });
  ASSERT_NE(base, 0u);
  EXPECT_DEATH((void)*reinterpret_cast<volatile uint32_t *>(base), "");
}

} // namespace
