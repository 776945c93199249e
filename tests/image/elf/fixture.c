/* A small Cortex-M firmware for the ELF reader's tests: a vector table and code in flash,
   constant data, initialised data that runs in RAM but is stored in flash after the code (its
   physical address differs from its virtual one), zero-initialised data with no file bytes,
   and a calibration block alone at 0x08004000, so the image has a gap. */
#include <stdint.h>

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;

static const char kGreeting[] = "velta elf fixture";
uint32_t counter = 0x11223344u;
uint8_t pattern[24] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
uint32_t scratch[16];

__attribute__((section(".calibration"), used)) const uint32_t calibration[4] = {
    0xCAFEF00Du, 0x0BADBEEFu, 0x12345678u, 0x9ABCDEF0u};

void Reset_Handler(void) {
  uint32_t* src = &_sidata;
  for (uint32_t* dst = &_sdata; dst < &_edata;) *dst++ = *src++;
  for (uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0;
  for (;;) {
    counter += (uint32_t)kGreeting[counter % sizeof kGreeting] + pattern[counter % 24];
    scratch[counter % 16] = counter ^ calibration[counter % 4];
  }
}

__attribute__((section(".isr_vector"), used)) void (*const vectors[])(void) = {
    (void (*)(void))(&_estack), Reset_Handler};
