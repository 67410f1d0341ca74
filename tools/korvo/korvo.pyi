"""The korvo runtime: timing, GPIO pins and serial ports.

This stub describes what `import korvo` gives a program; the editor shows it read-only.
Integer types: u8, u16, u32, i8, i16 and i32 are fixed-width integers; int is i32.
"""

u8 = int
u16 = int
u32 = int
i8 = int
i16 = int
i32 = int


def delay_ms(ms: u32) -> None:
    """Waits for `ms` milliseconds."""


def delay_us(us: u32) -> None:
    """Waits for `us` microseconds (busy wait)."""


def millis() -> u32:
    """Milliseconds since the chip started; wraps after about 49 days."""


def micros() -> u32:
    """Microseconds since the chip started; wraps after about 71 minutes."""


def print(*values: object) -> None:
    """Writes the values, separated by spaces and followed by a line feed, to the debug UART (UART 1 at 115200 baud)."""


INPUT: int
"""Pin mode: floating digital input."""

OUTPUT: int
"""Pin mode: push-pull digital output."""

INPUT_PULLUP: int
"""Pin mode: digital input with the internal pull-up resistor."""

INPUT_PULLDOWN: int
"""Pin mode: digital input with the internal pull-down resistor."""


class Pin:
    """A GPIO pin, named like "PC13", set up in one of the modes `INPUT`, `OUTPUT`, `INPUT_PULLUP` or `INPUT_PULLDOWN`."""

    def __init__(self, name: str, mode: int) -> None: ...

    def high(self) -> None:
        """Drives the pin high."""

    def low(self) -> None:
        """Drives the pin low."""

    def toggle(self) -> None:
        """Inverts the pin's output level."""

    def read(self) -> bool:
        """The pin's input level: True when high."""


class Uart:
    """Serial port number `index` (1 for USART1 …) at `baud` bits per second, 8 data bits, no parity, one stop bit."""

    def __init__(self, index: int, baud: u32) -> None: ...

    def write(self, data: str) -> None:
        """Sends the text; waits while the transmit buffer is full."""

    def read(self) -> int:
        """The next received byte, or -1 when none is waiting."""

    def available(self) -> int:
        """The number of received bytes waiting to be read."""
