#include "com_line.h"

#include <algorithm>

#include "../line/fail.h"
#include "console.h"
#include "port_list.h"
#include "win_error.h"

namespace kestrow {

namespace {

// Where neither the port's events nor a read can wake a wait (room on the line, where the port
// has no events), how long it sleeps at most, and for how long after bytes last moved it
// looks every millisecond instead: an answer mostly comes within a few milliseconds.
constexpr DWORD POLL_MS = 5;
constexpr DWORD BRISK_MS = 20;
// A write takes what the line can take in about this long, and leaves the rest to the caller.
constexpr DWORD WRITE_TIMEOUT_MS = 1;
// How long closing the port waits for the driver to send what it still holds.
constexpr DWORD DRAIN_MS = 2000;

constexpr const char *IN_USE = "in use by another program";

static_assert(MS_CTS_ON == MODEM_CTS && MS_DSR_ON == MODEM_DSR && MS_RING_ON == MODEM_RI && MS_RLSD_ON == MODEM_DCD,
              "Windows reports the modem lines in the 8250's MSR bit positions");

// Raw bytes, no flow control of any kind (the driver watches CTS itself), DTR and RTS held
// where the modem control register has them.
void set_raw(DCB &d, bool dtr, bool rts)
{
    d.fBinary = TRUE;
    d.fOutxCtsFlow = FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fDsrSensitivity = FALSE;
    d.fDtrControl = dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    d.fRtsControl = rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fTXContinueOnXoff = TRUE;
    d.fErrorChar = FALSE;
    d.fNull = FALSE;
    d.fAbortOnError = FALSE;
}

BYTE parity_code(char parity)
{
    switch (parity) {
    case 'O': return ODDPARITY;
    case 'E': return EVENPARITY;
    case 'M': return MARKPARITY;
    case 'S': return SPACEPARITY;
    default: return NOPARITY;
    }
}

// 0 when the port has modem lines, ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION when its
// driver has none (Wine's serial port on a pty), any other code when the port failed.
DWORD probe_modem_lines(HANDLE port)
{
    DWORD status = 0;
    if (EscapeCommFunction(port, CLRDTR) && EscapeCommFunction(port, CLRRTS) && GetCommModemStatus(port, &status))
        return 0;
    return GetLastError();
}

HANDLE manual_event()
{
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (e == nullptr)
        fail_port(line_reason(GetLastError()));
    return e;
}

}  // namespace

std::unique_ptr<ComLine> ComLine::open(const std::string &port, unsigned number)
{
    std::string com = "COM" + std::to_string(number);
    // Share mode 0 keeps other programs off the port on Windows; Wine does not enforce it for
    // serial ports, so a named mutex keeps a second kestrow off it there as well.
    HANDLE claim = CreateMutexA(nullptr, FALSE, ("Local\\kestrow." + com).c_str());
    if (claim == nullptr)
        fail_open(port, system_reason(GetLastError()));
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        fail_open(port, IN_USE + com_ports_hint());

    // \\.\ names every COM port; the bare name reaches only COM1 to COM9.
    HANDLE h = CreateFileA(("\\\\.\\" + com).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
        bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
        fail_open(port, (busy ? std::string(IN_USE) : system_reason(err)) + (busy || missing ? com_ports_hint() : ""));
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb))
        fail_open(port, "not a serial port");
    const DCB found = dcb;
    // The port opens with DTR and RTS as its last user or the driver's defaults left them; the
    // UART's idle state has both off, and many boards reset while DTR is up.
    set_raw(dcb, false, false);
    // A read returns as soon as it has a byte: reads of what the driver holds return at once,
    // and the read that a wait leaves pending ends with the first byte to come.
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, MAXDWORD - 1, 0, WRITE_TIMEOUT_MS};
    if (!SetCommState(h, &dcb) || !SetCommTimeouts(h, &timeouts))
        fail_open(port, system_reason(GetLastError()));
    DWORD probe = probe_modem_lines(h);
    if (probe != 0 && probe != ERROR_NOT_SUPPORTED && probe != ERROR_INVALID_FUNCTION)
        fail_open(port, system_reason(probe));
    std::unique_ptr<ComLine> line(new ComLine(h, claim, probe == 0));
    line->name_ = port;
    line->found_ = found;
    return line;
}

ComLine::ComLine(HANDLE port, HANDLE claim, bool modem_lines) : port_(port), claim_(claim), modem_lines_(modem_lines)
{
    io_.hEvent = manual_event();
    event_.hEvent = manual_event();
    waiting_read_.hEvent = manual_event();
    DWORD mask = EV_RXCHAR | EV_TXEMPTY | (modem_lines ? EV_CTS | EV_DSR | EV_RLSD | EV_RING : 0);
    events_work_ = SetCommMask(port_, mask) != 0;
}

ComLine::~ComLine()
{
    if (event_pending_) {
        SetCommMask(port_, 0);  // ends the pending WaitCommEvent, which writes into event_
        WaitForSingleObject(event_.hEvent, POLL_MS * 20);
    }
    if (read_pending_) {
        CancelIo(port_);  // the pending read writes into first_ until it has ended
        DWORD unused = 0;
        GetOverlappedResult(port_, &waiting_read_, &unused, TRUE);
    }
    // Closing may drop what the driver still holds for the line.
    for (DWORD waited = 0; waited < DRAIN_MS; waited += POLL_MS) {
        DWORD errors = 0;
        COMSTAT st{};
        if (!ClearCommError(port_, &errors, &st) || st.cbOutQue == 0)
            break;
        Sleep(POLL_MS);
    }
    // Windows keeps a port's settings for the next program: they go back as found. DTR and
    // RTS stay as they are: raising DTR again here could reset the board.
    DCB back = found_;
    back.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    back.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    SetCommState(port_, &back);
    CloseHandle(port_);
    CloseHandle(io_.hEvent);
    CloseHandle(event_.hEvent);
    CloseHandle(waiting_read_.hEvent);
    CloseHandle(claim_);
}

void ComLine::configure(const LineSettings &s)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port_, &dcb))
        fail_port(line_reason(GetLastError()));
    set_raw(dcb, dtr_, rts_);
    if (s.baud != 0)  // a zero divisor stops a real UART: the rate stays as it was
        dcb.BaudRate = s.baud;
    dcb.ByteSize = (BYTE)s.data_bits;
    dcb.Parity = parity_code(s.parity);
    dcb.fParity = s.parity != 'N';
    dcb.StopBits = s.stop_bits == 1 ? ONESTOPBIT : s.data_bits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    if (!SetCommState(port_, &dcb)) {
        DWORD err = GetLastError();
        if (err != ERROR_INVALID_PARAMETER)
            fail_port(line_reason(err));
        fail_open(name_, "the line cannot run at " + std::to_string(s.baud) + " bit/s " + std::to_string(s.data_bits) +
                             s.parity + std::to_string(s.stop_bits));
    }
    // Before any byte: a driver that took another rate than asked would run a line the board
    // cannot read.
    DCB now{};
    now.DCBlength = sizeof now;
    if (s.baud != 0 && GetCommState(port_, &now) && now.BaudRate != s.baud)
        fail_open(name_, "its driver would run at " + std::to_string(now.BaudRate) + " bit/s, not " +
                             std::to_string(s.baud) + " bit/s");
}

void ComLine::set_control(bool dtr, bool rts)
{
    bool ok = true;
    if (modem_lines_ && dtr != dtr_)
        ok = EscapeCommFunction(port_, dtr ? SETDTR : CLRDTR);
    if (ok && modem_lines_ && rts != rts_)
        ok = EscapeCommFunction(port_, rts ? SETRTS : CLRRTS);
    if (!ok)
        fail_port(line_reason(GetLastError()));
    dtr_ = dtr;
    rts_ = rts;
}

uint8_t ComLine::modem_status()
{
    if (!modem_lines_)
        return MODEM_CTS;
    DWORD bits = 0;
    if (!GetCommModemStatus(port_, &bits))
        fail_port(line_reason(GetLastError()));
    return (uint8_t)(bits & (MODEM_CTS | MODEM_DSR | MODEM_RI | MODEM_DCD));
}

DWORD ComLine::transfer(bool out, void *p, DWORD n)
{
    BOOL ok = out ? WriteFile(port_, p, n, nullptr, &io_) : ReadFile(port_, p, n, nullptr, &io_);
    // The timeouts bound both: a read ends at once, a write within WRITE_TIMEOUT_MS with what
    // went out, which some drivers report as a timeout error.
    DWORD done = 0;
    if ((ok || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(port_, &io_, &done, TRUE))
        return done;
    if (GetLastError() == ERROR_SEM_TIMEOUT)
        return done;
    fail_port(line_reason(GetLastError()));
}

std::size_t ComLine::send(const uint8_t *p, std::size_t n)
{
    DWORD sent = transfer(true, const_cast<uint8_t *>(p), (DWORD)std::min<std::size_t>(n, MAXDWORD));
    if (sent > 0)
        idle_ms_ = 0;
    return sent;
}

std::size_t ComLine::receive(uint8_t *p, std::size_t n)
{
    if (n == 0)
        return 0;
    // A read still pending takes the next byte to come: another read would queue behind it.
    if (read_pending_ && !collect_read(false))
        return 0;
    std::size_t got = 0;
    if (has_first_) {
        *p++ = first_;
        n--;
        got = 1;
        has_first_ = false;
    }
    DWORD errors = 0;
    COMSTAT st{};
    // Framing, parity and overrun errors are not looked at, as on the UART; this clears them.
    if (!ClearCommError(port_, &errors, &st))
        fail_port(line_reason(GetLastError()));
    DWORD want = (DWORD)std::min<std::size_t>(n, st.cbInQue);
    if (want > 0)
        got += transfer(false, p, want);
    if (got > 0)
        idle_ms_ = 0;
    return got;
}

void ComLine::wait(unsigned events, int timeout_ms)
{
    if (has_first_ && (events & WAIT_INPUT))
        return;
    DWORD longest = INFINITE;
    HANDLE key = console_wait_handle(longest);
    DWORD bound = std::min(timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms, longest);
    // The port wakes the wait with its events where it has them; else a read left pending wakes
    // it at the first byte. Room is looked at even where EV_TXEMPTY could wake the wait: that
    // says the driver's queue is empty, not that it has room, and some drivers never say it.
    HANDLE port_wake = nullptr;
    if (arm_port_event()) {
        port_wake = event_.hEvent;
    } else if ((events & WAIT_INPUT) && arm_read()) {
        if (has_first_)
            return;
        port_wake = waiting_read_.hEvent;
    }
    if (port_wake == nullptr || (events & WAIT_OUTPUT))
        bound = std::min<DWORD>(bound, idle_ms_ < BRISK_MS ? 1 : POLL_MS);
    HANDLE h[2];
    DWORD n = 0;
    if (port_wake != nullptr)
        h[n++] = port_wake;
    if (key != nullptr)
        h[n++] = key;
    DWORD began = GetTickCount();
    DWORD r = n == 0 ? (Sleep(bound), WAIT_TIMEOUT) : WaitForMultipleObjects(n, h, FALSE, bound);
    idle_ms_ += GetTickCount() - began;
    if (r == WAIT_FAILED)
        fail_port(line_reason(GetLastError()));
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
        HANDLE woke = h[r - WAIT_OBJECT_0];
        if (woke == key)
            console_ready();
        else if (woke == event_.hEvent)
            collect_port_event();
        else
            collect_read(false);
    }
}

// Starts the one-byte read that ends a wait when a byte comes; false where the port will not
// take one.
bool ComLine::arm_read()
{
    if (read_pending_ || has_first_)
        return true;
    if (!reads_wake_)
        return false;
    DWORD got = 0;
    if (ReadFile(port_, &first_, 1, &got, &waiting_read_)) {
        has_first_ = got == 1;
        return true;
    }
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
        read_pending_ = true;
        return true;
    }
    if (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED) {
        reads_wake_ = false;
        return false;
    }
    fail_port(line_reason(err));
}

// True when the pending read has ended (with its byte in first_, or with none).
bool ComLine::collect_read(bool wait)
{
    DWORD got = 0;
    if (!GetOverlappedResult(port_, &waiting_read_, &got, wait ? TRUE : FALSE)) {
        DWORD err = GetLastError();
        if (err == ERROR_IO_INCOMPLETE)
            return false;
        read_pending_ = false;
        if (err != ERROR_SEM_TIMEOUT && err != ERROR_OPERATION_ABORTED)
            fail_port(line_reason(err));
        return true;
    }
    read_pending_ = false;
    has_first_ = got == 1;
    return true;
}

// A WaitCommEvent wakes the wait as soon as a byte comes, the output drains or a modem line
// changes. Wine's serial port on a pty has no such events: it refuses the wait or ends it at
// once as aborted; the line is then looked at every POLL_MS instead.
bool ComLine::arm_port_event()
{
    if (!events_work_ || event_pending_)
        return events_work_;
    if (WaitCommEvent(port_, &event_mask_, &event_) || GetLastError() == ERROR_IO_PENDING)
        event_pending_ = true;
    else
        events_work_ = false;
    return events_work_;
}

void ComLine::collect_port_event()
{
    DWORD unused = 0;
    event_pending_ = false;
    if (!GetOverlappedResult(port_, &event_, &unused, FALSE))
        events_work_ = false;
}

}  // namespace kestrow
