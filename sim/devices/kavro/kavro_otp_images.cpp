// OTP images of the model: a default per variant and the test images, with
// CRCs the model computes itself.
#include "kavro_chip_model.h"

namespace sim::kavro {

uint8_t crc8_plain(const uint8_t *data, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
  }
  return crc;
}

namespace {

// The inverted CRC-8 over bytes 0-19 and the listed ones.
uint8_t form_crc(const Otp &o, std::initializer_list<int> extra) {
  std::vector<uint8_t> b(o.begin(), o.begin() + 20);
  for (int i : extra)
    b.push_back(o[i]);
  return static_cast<uint8_t>(~crc8_plain(b.data(), b.size()));
}

Otp base_image(uint16_t id) {
  Otp o{};
  for (int i = 0; i < 8; ++i)
    o[i] = static_cast<uint8_t>(0x30 + i + (id & 0x0F));  // lot and wafer
  for (int i = 8; i < 18; ++i)
    o[i] = static_cast<uint8_t>(0x41 + 3 * i);
  o[8] = 0x05;  // not the factory-test exception form
  o[18] = 0x25;  // trims: register 0x0200 bits 0-5, 0x0130 bit 15 clear
  o[19] = 0x46;  // register 0x0140 bits 0-1 = 1, 0x0200 bits 8-13, 0x0220 bit 12 clear
  o[20] = 0x01;  // factory tests passed
  o[21] = 0x01;
  o[22] = 0x35;  // transmit code and its complement
  o[23] = 0xCA;
  o[24] = 17;    // k's vendor id
  o[25] = 0x11;
  o[26] = 0x22;
  o[27] = 0x33;
  o[28] = 0x04;
  o[29] = 0x5C;
  o[31] = 100;   // DAC group 0
  return o;
}

} // namespace

Otp otp_with_form(uint16_t id, OtpForm form) {
  Otp o = base_image(id);
  switch (form) {
  case OtpForm::Checksum: {
    uint8_t s = 0;
    for (int i = 0; i < 20; ++i)
      s = static_cast<uint8_t>(s + o[i]);
    o[30] = static_cast<uint8_t>(0 - (s + o[31] + o[29]));
    break;
  }
  case OtpForm::Crc22:
    o[30] = form_crc(o, {29, 31});
    break;
  case OtpForm::Crc23:
    o[28] = 0xC4;  // bits 6-7 set: the 23-byte form
    o[30] = form_crc(o, {28, 29, 31});
    break;
  case OtpForm::Crc25:
    o[30] = form_crc(o, {26, 27, 28, 29, 31});
    break;
  case OtpForm::Crc26:
    o[30] = form_crc(o, {25, 26, 27, 28, 29, 31});
    break;
  }
  return o;
}

Otp default_otp(uint16_t id) {
  return otp_with_form(id, variant_info(id).kjh ? OtpForm::Crc26 : OtpForm::Checksum);
}

Otp blank_otp() { return Otp{}; }

Otp corrupt_otp(uint16_t id) {
  Otp o = default_otp(id);
  o[3] ^= 0x81;
  return o;
}

Otp ft_failed_otp(uint16_t id, int byte) {
  Otp o = default_otp(id);
  o[byte] = 0;
  return o;
}

} // namespace sim::kavro
