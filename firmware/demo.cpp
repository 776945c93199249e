// Demo firmware for an STM32F103 board (a "blue pill"): blinks the LED on PC13 and prints a
// banner, then one status line per second, on USART1 (PA9, 115200 8N1). It carries two
// constant tables, a sine table and a calibration table, checked at start-up, so that the
// image has the size of a real product firmware (about 52 KiB) while still fitting a 64 KiB
// part.
//
// Built by scripts/build-firmware; runs on the internal 8 MHz oscillator, no other set-up.

#include <stddef.h>
#include <stdint.h>

namespace {

// ---- registers --------------------------------------------------------------------------
template <uint32_t address>
struct Reg {
  static volatile uint32_t& ref() { return *reinterpret_cast<volatile uint32_t*>(address); }
};

constexpr uint32_t kRccApb2enr = 0x40021018;
constexpr uint32_t kGpioaCrh = 0x40010804;
constexpr uint32_t kGpiocCrh = 0x40011004;
constexpr uint32_t kGpiocBsrr = 0x40011010;
constexpr uint32_t kUsart1Sr = 0x40013800;
constexpr uint32_t kUsart1Dr = 0x40013804;
constexpr uint32_t kUsart1Brr = 0x40013808;
constexpr uint32_t kUsart1Cr1 = 0x4001380C;
constexpr uint32_t kSysTickCsr = 0xE000E010;
constexpr uint32_t kSysTickRvr = 0xE000E014;
constexpr uint32_t kSysTickCvr = 0xE000E018;

constexpr uint32_t kCoreClock = 8000000;  // HSI after reset
constexpr uint32_t kBaud = 115200;

// ---- constant tables, computed by the compiler -------------------------------------------
constexpr size_t kSineSize = 1024;
constexpr size_t kCalibrationSize = 12288;  // 48 KiB of words

struct SineTable {
  int16_t v[kSineSize];
};

constexpr double Sin(double x) {
  // Range-reduced Taylor series, ample for 16-bit output.
  constexpr double kPi = 3.14159265358979323846;
  while (x > kPi) x -= 2 * kPi;
  while (x < -kPi) x += 2 * kPi;
  double term = x, sum = x;
  for (int n = 1; n < 12; ++n) {
    term *= -x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

constexpr SineTable MakeSine() {
  SineTable t{};
  for (size_t i = 0; i < kSineSize; ++i) {
    const double s = Sin(2 * 3.14159265358979323846 * static_cast<double>(i) / kSineSize);
    t.v[i] = static_cast<int16_t>(s * 32767.0 + (s >= 0 ? 0.5 : -0.5));
  }
  return t;
}

struct CalibrationTable {
  uint32_t v[kCalibrationSize];
};

constexpr CalibrationTable MakeCalibration() {
  CalibrationTable t{};
  uint32_t x = 0x2545F491u;
  for (size_t i = 0; i < kCalibrationSize; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    t.v[i] = x;
  }
  return t;
}

[[gnu::used]] constexpr SineTable kSine = MakeSine();
[[gnu::used]] constexpr CalibrationTable kCalibration = MakeCalibration();

// ---- small helpers -------------------------------------------------------------------------
uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0) {
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  while (size--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void Put(char c) {
  while (!(Reg<kUsart1Sr>::ref() & (1u << 7))) {
  }
  Reg<kUsart1Dr>::ref() = static_cast<uint8_t>(c);
}

void Print(const char* s) {
  while (*s) Put(*s++);
}

void PrintHex(uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) Put("0123456789ABCDEF"[(value >> shift) & 0xF]);
}

void PrintDec(uint32_t value) {
  char buf[11];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) Put(buf[--n]);
}

void WaitMs(uint32_t ms) {
  while (ms--) {
    while (!(Reg<kSysTickCsr>::ref() & (1u << 16))) {
    }
  }
}

}  // namespace

extern "C" [[noreturn]] int main() {
  Reg<kRccApb2enr>::ref() |= (1u << 2) | (1u << 4) | (1u << 14);  // GPIOA, GPIOC, USART1
  // PC13: output, push-pull, 2 MHz. PA9: alternate function push-pull, 50 MHz.
  Reg<kGpiocCrh>::ref() = (Reg<kGpiocCrh>::ref() & ~(0xFu << 20)) | (0x2u << 20);
  Reg<kGpioaCrh>::ref() = (Reg<kGpioaCrh>::ref() & ~(0xFu << 4)) | (0xBu << 4);
  Reg<kUsart1Brr>::ref() = (kCoreClock + kBaud / 2) / kBaud;
  Reg<kUsart1Cr1>::ref() = (1u << 13) | (1u << 3);  // UE, TE
  Reg<kSysTickRvr>::ref() = kCoreClock / 1000 - 1;
  Reg<kSysTickCvr>::ref() = 0;
  Reg<kSysTickCsr>::ref() = (1u << 2) | 1u;  // core clock, enabled

  const uint32_t sine_crc = Crc32(&kSine, sizeof kSine);
  const uint32_t table_crc = Crc32(&kCalibration, sizeof kCalibration);
  Print("\r\nVelta demo firmware 1.0 (STM32F103)\r\n");
  Print("sine table ");
  PrintHex(sine_crc);
  Print(", calibration table ");
  PrintHex(table_crc);
  Print("\r\n");

  for (uint32_t seconds = 0;; ++seconds) {
    // The LED's on-time follows the sine table: a slow breathing blink over 16 seconds.
    const int32_t level = kSine.v[(seconds * 64) % kSineSize];
    const uint32_t on_ms = 250 + static_cast<uint32_t>((level + 32768) * 500 / 65536);
    Reg<kGpiocBsrr>::ref() = 1u << (13 + 16);  // PC13 low: LED on
    WaitMs(on_ms);
    Reg<kGpiocBsrr>::ref() = 1u << 13;
    WaitMs(1000 - on_ms);
    Print("up ");
    PrintDec(seconds + 1);
    Print(" s, cal ");
    PrintHex(kCalibration.v[seconds % kCalibrationSize]);
    Print("\r\n");
  }
}

// ---- start-up ------------------------------------------------------------------------------
extern "C" {
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;

[[noreturn]] void Reset_Handler() {
  for (uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) *dst++ = *src++;
  for (uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0;
  main();
}

[[noreturn]] void Default_Handler() {
  for (;;) {
  }
}

using Handler = void (*)();
// Cortex-M3 core vectors, then the STM32F103's 60 interrupt vectors.
[[gnu::section(".isr_vector"), gnu::used]] const Handler kVectors[16 + 60] = {
    reinterpret_cast<Handler>(&_estack),
    Reset_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Default_Handler,
    Default_Handler,
    nullptr,
    Default_Handler,
    Default_Handler,
};
}
