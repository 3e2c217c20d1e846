// Beep: a tone on the PC speaker where the kernel offers one we may use,
// otherwise silence for as long as the tone would last. Like Windows' Beep it
// returns only when the tone has ended.
#include <windows.h>

#include <fcntl.h>
#include <linux/input.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The kernel's pcspkr driver shows up as an input device that accepts
// EV_SND/SND_TONE; most machines (virtual ones above all) have none.
constexpr const char *SpeakerDevice = "/dev/input/by-path/platform-pcspkr-event-spkr";

void Tone(int fd, DWORD frequency) {
    struct input_event event = {};
    event.type = EV_SND;
    event.code = SND_TONE;
    event.value = static_cast<int>(frequency);
    ssize_t written = write(fd, &event, sizeof event);
    (void)written;
}

void SleepMilliseconds(DWORD duration) {
    struct timespec left = {static_cast<time_t>(duration / 1000), static_cast<long>(duration % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" BOOL WINAPI Beep(DWORD frequency, DWORD duration) {
    // Windows refuses tones outside 37 to 32767 Hz.
    if (frequency < 37 || frequency > 32767) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int speaker = open(SpeakerDevice, O_WRONLY | O_CLOEXEC);
    if (speaker >= 0) Tone(speaker, frequency);
    SleepMilliseconds(duration);
    if (speaker >= 0) {
        Tone(speaker, 0);
        close(speaker);
    }
    return TRUE;
}
