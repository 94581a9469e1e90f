/* Stands in for a Windows program the build does not make yet, so that the
   installer's tests cover its entry: answers --version as the program does,
   and with --service runs as the service "kavrod" until it is stopped,
   noting its start and its clean stop in %SystemRoot%\Temp\kavro-stand-in.log. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static SERVICE_STATUS_HANDLE status_handle;
static HANDLE stop_event;
static DWORD checkpoint;

static void note(const char *what) {
  char path[MAX_PATH];
  UINT n = GetWindowsDirectoryA(path, MAX_PATH);
  if (n == 0 || n + 32 > MAX_PATH) return;
  strcat(path, "\\Temp\\kavro-stand-in.log");
  FILE *log = fopen(path, "a");
  if (log) {
    fprintf(log, "%s\n", what);
    fclose(log);
  }
}

static void report(DWORD state) {
  int pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS,
                           state,
                           state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0,
                           NO_ERROR,
                           0,
                           pending ? ++checkpoint : 0,
                           pending ? 3000 : 0};
  SetServiceStatus(status_handle, &status);
}

static DWORD WINAPI control(DWORD code, DWORD type, LPVOID data, LPVOID context) {
  (void)type, (void)data, (void)context;
  if (code == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(stop_event);
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

static void WINAPI service_main(DWORD argc, LPSTR *argv) {
  (void)argc, (void)argv;
  status_handle = RegisterServiceCtrlHandlerExA("kavrod", control, NULL);
  if (!status_handle) return;
  report(SERVICE_START_PENDING);
  stop_event = CreateEventA(NULL, TRUE, FALSE, NULL);
  report(SERVICE_RUNNING);
  note("started");
  WaitForSingleObject(stop_event, INFINITE);
  note("stopped");
  report(SERVICE_STOPPED);
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s %s (stand-in)\n", KAVRO_PROGRAM, KAVRO_VERSION);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--service") == 0) {
    SERVICE_TABLE_ENTRYA table[] = {{"kavrod", service_main}, {NULL, NULL}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
  }
  fprintf(stderr, "%s: a stand-in for the tests; it answers --version and runs as a service\n",
          KAVRO_PROGRAM);
  return 64;
}
