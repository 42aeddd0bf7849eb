/* LPC17xx device support: register blocks, base addresses and interrupt
 * numbers of the parts of the chip this firmware uses. Written from the
 * chip's memory map; the same names as the vendor's device support. */
#ifndef VELTOR_LPC17XX_H
#define VELTOR_LPC17XX_H

#include <stdint.h>

#include "veltor_reg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum IRQn {
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WDT_IRQn = 0,
  TIMER0_IRQn = 1,
  TIMER1_IRQn = 2,
  TIMER2_IRQn = 3,
  TIMER3_IRQn = 4,
  UART0_IRQn = 5,
  UART1_IRQn = 6,
  UART2_IRQn = 7,
  UART3_IRQn = 8,
  PWM1_IRQn = 9,
  I2C0_IRQn = 10,
  I2C1_IRQn = 11,
  I2C2_IRQn = 12,
  SPI_IRQn = 13,
  SSP0_IRQn = 14,
  SSP1_IRQn = 15,
  PLL0_IRQn = 16,
  RTC_IRQn = 17,
  EINT0_IRQn = 18,
  EINT1_IRQn = 19,
  EINT2_IRQn = 20,
  EINT3_IRQn = 21,
  ADC_IRQn = 22,
  BOD_IRQn = 23,
  USB_IRQn = 24,
  CAN_IRQn = 25,
  DMA_IRQn = 26,
  I2S_IRQn = 27,
  ENET_IRQn = 28,
  RIT_IRQn = 29,
  MCPWM_IRQn = 30,
  QEI_IRQn = 31,
  PLL1_IRQn = 32,
  USBActivity_IRQn = 33,
  CANActivity_IRQn = 34
} IRQn_Type;

#define __NVIC_PRIO_BITS 5

/* ---- System control (0x400FC000) ---------------------------------- */
typedef struct {
  __IO reg32_t FLASHCFG; /* 0x000 */
  uint32_t RESERVED0[31];
  __IO reg32_t PLL0CON; /* 0x080 */
  __IO reg32_t PLL0CFG; /* 0x084 */
  __I reg32_t PLL0STAT; /* 0x088 */
  __O reg32_t PLL0FEED; /* 0x08C */
  uint32_t RESERVED1[4];
  __IO reg32_t PLL1CON; /* 0x0A0 */
  __IO reg32_t PLL1CFG; /* 0x0A4 */
  __I reg32_t PLL1STAT; /* 0x0A8 */
  __O reg32_t PLL1FEED; /* 0x0AC */
  uint32_t RESERVED2[4];
  __IO reg32_t PCON;  /* 0x0C0 */
  __IO reg32_t PCONP; /* 0x0C4 */
  uint32_t RESERVED3[15];
  __IO reg32_t CCLKCFG;   /* 0x104 */
  __IO reg32_t USBCLKCFG; /* 0x108 */
  __IO reg32_t CLKSRCSEL; /* 0x10C */
  uint32_t RESERVED4[12];
  __IO reg32_t EXTINT; /* 0x140 */
  uint32_t RESERVED5;
  __IO reg32_t EXTMODE;  /* 0x148 */
  __IO reg32_t EXTPOLAR; /* 0x14C */
  uint32_t RESERVED6[12];
  __IO reg32_t RSID; /* 0x180 */
  uint32_t RESERVED7[7];
  __IO reg32_t SCS;      /* 0x1A0 */
  __IO reg32_t IRCTRIM;  /* 0x1A4 */
  __IO reg32_t PCLKSEL0; /* 0x1A8 */
  __IO reg32_t PCLKSEL1; /* 0x1AC */
  uint32_t RESERVED8[4];
  __IO reg32_t USBIntSt;  /* 0x1C0 */
  __IO reg32_t DMAREQSEL; /* 0x1C4 */
  __IO reg32_t CLKOUTCFG; /* 0x1C8 */
} LPC_SC_TypeDef;

/* ---- Pin connect block (0x4002C000) -------------------------------- */
typedef struct {
  __IO reg32_t PINSEL0; /* 0x00 */
  __IO reg32_t PINSEL1;
  __IO reg32_t PINSEL2;
  __IO reg32_t PINSEL3;
  __IO reg32_t PINSEL4; /* 0x10 */
  __IO reg32_t PINSEL5;
  __IO reg32_t PINSEL6;
  __IO reg32_t PINSEL7;
  __IO reg32_t PINSEL8;
  __IO reg32_t PINSEL9;
  __IO reg32_t PINSEL10; /* 0x28 */
  uint32_t RESERVED0[5];
  __IO reg32_t PINMODE0; /* 0x40 */
  __IO reg32_t PINMODE1;
  __IO reg32_t PINMODE2;
  __IO reg32_t PINMODE3;
  __IO reg32_t PINMODE4;
  __IO reg32_t PINMODE5;
  __IO reg32_t PINMODE6;
  __IO reg32_t PINMODE7;
  __IO reg32_t PINMODE8;
  __IO reg32_t PINMODE9;
  __IO reg32_t PINMODE_OD0; /* 0x68 */
  __IO reg32_t PINMODE_OD1;
  __IO reg32_t PINMODE_OD2;
  __IO reg32_t PINMODE_OD3;
  __IO reg32_t PINMODE_OD4;
  __IO reg32_t I2CPADCFG; /* 0x7C */
} LPC_PINCON_TypeDef;

/* ---- Fast GPIO (port 0 at 0x2009C000) ------------------------------ */
typedef struct {
  __IO reg32_t FIODIR; /* 0x00 */
  uint32_t RESERVED0[3];
  __IO reg32_t FIOMASK; /* 0x10 */
  __IO reg32_t FIOPIN;  /* 0x14 */
  __IO reg32_t FIOSET;  /* 0x18 */
  __O reg32_t FIOCLR;   /* 0x1C */
} LPC_GPIO_TypeDef;

/* ---- UART0 (0x4000C000), UART2, UART3 -------------------------------- */
typedef struct {
  union {
    __I reg32_t RBR; /* 0x00 */
    __O reg32_t THR;
    __IO reg32_t DLL;
  };
  union {
    __IO reg32_t DLM; /* 0x04 */
    __IO reg32_t IER;
  };
  union {
    __I reg32_t IIR; /* 0x08 */
    __O reg32_t FCR;
  };
  __IO reg32_t LCR; /* 0x0C */
  uint32_t RESERVED0;
  __I reg32_t LSR; /* 0x14 */
  uint32_t RESERVED1;
  __IO reg32_t SCR; /* 0x1C */
  __IO reg32_t ACR; /* 0x20 */
  __IO reg32_t ICR; /* 0x24 */
  __IO reg32_t FDR; /* 0x28 */
  uint32_t RESERVED2;
  __IO reg32_t TER; /* 0x30 */
} LPC_UART_TypeDef;

/* ---- UART1 (0x40010000), with modem lines ---------------------------- */
typedef struct {
  union {
    __I reg32_t RBR; /* 0x00 */
    __O reg32_t THR;
    __IO reg32_t DLL;
  };
  union {
    __IO reg32_t DLM; /* 0x04 */
    __IO reg32_t IER;
  };
  union {
    __I reg32_t IIR; /* 0x08 */
    __O reg32_t FCR;
  };
  __IO reg32_t LCR; /* 0x0C */
  __IO reg32_t MCR; /* 0x10 */
  __I reg32_t LSR;  /* 0x14 */
  __I reg32_t MSR;  /* 0x18 */
  __IO reg32_t SCR; /* 0x1C */
  __IO reg32_t ACR; /* 0x20 */
  uint32_t RESERVED0;
  __IO reg32_t FDR; /* 0x28 */
  uint32_t RESERVED1;
  __IO reg32_t TER; /* 0x30 */
} LPC_UART1_TypeDef;

/* ---- PWM1 (0x40018000) --------------------------------------------- */
typedef struct {
  __IO reg32_t IR;  /* 0x00 */
  __IO reg32_t TCR; /* 0x04 */
  __IO reg32_t TC;  /* 0x08 */
  __IO reg32_t PR;  /* 0x0C */
  __IO reg32_t PC;  /* 0x10 */
  __IO reg32_t MCR; /* 0x14 */
  __IO reg32_t MR0; /* 0x18 */
  __IO reg32_t MR1; /* 0x1C */
  __IO reg32_t MR2; /* 0x20 */
  __IO reg32_t MR3; /* 0x24 */
  __IO reg32_t CCR; /* 0x28 */
  __I reg32_t CR0;  /* 0x2C */
  __I reg32_t CR1;  /* 0x30 */
  __I reg32_t CR2;  /* 0x34 */
  __I reg32_t CR3;  /* 0x38 */
  uint32_t RESERVED0;
  __IO reg32_t MR4; /* 0x40 */
  __IO reg32_t MR5; /* 0x44 */
  __IO reg32_t MR6; /* 0x48 */
  __IO reg32_t PCR; /* 0x4C */
  __IO reg32_t LER; /* 0x50 */
  uint32_t RESERVED1[7];
  __IO reg32_t CTCR; /* 0x70 */
} LPC_PWM_TypeDef;

/* ---- NVIC (0xE000E100) --------------------------------------------- */
typedef struct {
  __IO reg32_t ISER[8]; /* 0x000 */
  uint32_t RESERVED0[24];
  __IO reg32_t ICER[8]; /* 0x080 */
  uint32_t RESERVED1[24];
  __IO reg32_t ISPR[8]; /* 0x100 */
  uint32_t RESERVED2[24];
  __IO reg32_t ICPR[8]; /* 0x180 */
  uint32_t RESERVED3[24];
  __IO reg32_t IABR[8]; /* 0x200 */
  uint32_t RESERVED4[56];
  __IO reg8_t IP[240]; /* 0x300 */
  uint32_t RESERVED5[644];
  __O reg32_t STIR; /* 0xE00 */
} NVIC_Type;

/* ---- System control block (0xE000ED00) ------------------------------- */
typedef struct {
  __I reg32_t CPUID;   /* 0x00 */
  __IO reg32_t ICSR;   /* 0x04 */
  __IO reg32_t VTOR;   /* 0x08 */
  __IO reg32_t AIRCR;  /* 0x0C */
  __IO reg32_t SCR;    /* 0x10 */
  __IO reg32_t CCR;    /* 0x14 */
  __IO reg8_t SHP[12]; /* 0x18: priorities of system handlers 4..15 */
  __IO reg32_t SHCSR;  /* 0x24 */
  __IO reg32_t CFSR;   /* 0x28 */
  __IO reg32_t HFSR;   /* 0x2C */
  __IO reg32_t DFSR;   /* 0x30 */
  __IO reg32_t MMFAR;  /* 0x34 */
  __IO reg32_t BFAR;   /* 0x38 */
  __IO reg32_t AFSR;   /* 0x3C */
} SCB_Type;

/* ---- SysTick (0xE000E010) ------------------------------------------ */
typedef struct {
  __IO reg32_t CTRL;
  __IO reg32_t LOAD;
  __IO reg32_t VAL;
  __I reg32_t CALIB;
} SysTick_Type;

/* ---- Base addresses --------------------------------------------------- */
#define LPC_SC_BASE 0x400FC000UL
#define LPC_PINCON_BASE 0x4002C000UL
#define LPC_GPIO0_BASE 0x2009C000UL
#define LPC_UART0_BASE 0x4000C000UL
#define LPC_UART1_BASE 0x40010000UL
#define LPC_PWM1_BASE 0x40018000UL
#define NVIC_BASE 0xE000E100UL
#define SCB_BASE 0xE000ED00UL
#define SysTick_BASE 0xE000E010UL

#if defined(VELTOR_HOST)
/* In the simulator each block is a host object mapped onto its model. */
extern LPC_SC_TypeDef sim_block_SC;
extern LPC_PINCON_TypeDef sim_block_PINCON;
extern LPC_GPIO_TypeDef sim_block_GPIO0;
extern LPC_UART_TypeDef sim_block_UART0;
extern LPC_UART1_TypeDef sim_block_UART1;
extern LPC_PWM_TypeDef sim_block_PWM1;
extern NVIC_Type sim_block_NVIC;
extern SCB_Type sim_block_SCB;
extern SysTick_Type sim_block_SysTick;
#define LPC_SC (&sim_block_SC)
#define LPC_PINCON (&sim_block_PINCON)
#define LPC_GPIO0 (&sim_block_GPIO0)
#define LPC_UART0 (&sim_block_UART0)
#define LPC_UART1 (&sim_block_UART1)
#define LPC_PWM1 (&sim_block_PWM1)
#define NVIC (&sim_block_NVIC)
#define SCB (&sim_block_SCB)
#define SysTick (&sim_block_SysTick)
#else
#define LPC_SC ((LPC_SC_TypeDef*)LPC_SC_BASE)
#define LPC_PINCON ((LPC_PINCON_TypeDef*)LPC_PINCON_BASE)
#define LPC_GPIO0 ((LPC_GPIO_TypeDef*)LPC_GPIO0_BASE)
#define LPC_UART0 ((LPC_UART_TypeDef*)LPC_UART0_BASE)
#define LPC_UART1 ((LPC_UART1_TypeDef*)LPC_UART1_BASE)
#define LPC_PWM1 ((LPC_PWM_TypeDef*)LPC_PWM1_BASE)
#define NVIC ((NVIC_Type*)NVIC_BASE)
#define SCB ((SCB_Type*)SCB_BASE)
#define SysTick ((SysTick_Type*)SysTick_BASE)
#endif

#ifdef __cplusplus
}
#endif

#endif
