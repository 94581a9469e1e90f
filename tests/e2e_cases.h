/*
 * One ordered table of end-to-end cases, run by the Linux tests against the
 * in-process simulated unit and by the Windows test program against
 * kavro-sim through Wine, so that both builds are held to the same bytes.
 *
 * The cases run in order against one unit that starts enabled, at address
 * 0, with a card at the front; each case with a fault uses one exchange of
 * the unit's fault queue ("none" for a normal exchange).
 */
#ifndef KAVRO_E2E_CASES_H
#define KAVRO_E2E_CASES_H

enum kv_e2e_command {
  KV_E2E_CAPTURE_OUT,
  KV_E2E_CAPTURE_BACK,
  KV_E2E_EJECT_OUT,
  KV_E2E_EJECT_FRONT,
  KV_E2E_ENABLE,
  KV_E2E_AUTO_EJECT_TIME,
  KV_E2E_TERMINATION_POS,
  KV_E2E_SET_BAUD,
  KV_E2E_QUERY_STATE,
  KV_E2E_RESET,
  KV_E2E_GET_ADDRESS,
  KV_E2E_SET_ADDRESS,
  KV_E2E_INIT
};

struct kv_e2e_case {
  const char *name;
  int command;
  unsigned address;    /* the address argument (none for the address query) */
  unsigned arg1, arg2; /* parameter byte, baud rate, new address, or the two init bytes */
  const char *fault;   /* the unit's behaviour for this exchange; 0: nothing is sent */
  int result;
  const char *frame; /* the command frame in hex; 0 when nothing is sent */
  const char *data;  /* the bytes handed back, in hex; 0 for none */
  int trace_lines;   /* lines in the trace buffer; 0: the buffer is left untouched */
  int settle_ms;     /* pause afterwards, for a unit that answers after the host gave up */
};

static const struct kv_e2e_case kv_e2e_cases[] = {
    {"reset", KV_E2E_RESET, 0, 0, 0, "none", 0, "02303030335253300333",
     "4B4156524F2D53494D202056312E3030", 4, 0},
    {"state", KV_E2E_QUERY_STATE, 0, 0, 0, "none", 0, "02303030334150300323", "313130303330", 4, 0},
    {"capture back", KV_E2E_CAPTURE_BACK, 0, 0, 0, "none", 0, "02303030334350300321", 0, 4, 0},
    {"state, card inside", KV_E2E_QUERY_STATE, 0, 0, 0, "none", 0, "02303030334150300323",
     "323130303330", 4, 0},
    {"eject front", KV_E2E_EJECT_FRONT, 0, 0, 0, "none", 0, "02303030334443300335", 0, 4, 0},
    {"capture out", KV_E2E_CAPTURE_OUT, 0, 0, 0, "none", 0, "02303030334350310320", 0, 4, 0},
    {"eject out, no card", KV_E2E_EJECT_OUT, 0, 0, 0, "none", 0x45, "02303030334443310334", 0, 4,
     0},
    {"enable", KV_E2E_ENABLE, 0, 0x31, 0, "none", 0, "0230303033454E310338", 0, 4, 0},
    {"auto-eject time", KV_E2E_AUTO_EJECT_TIME, 0, 0x35, 0, "none", 0, "02303030335354350330", 0, 4,
     0},
    {"termination position", KV_E2E_TERMINATION_POS, 0, 0x30, 0, "none", 0, "02303030335350300331",
     0, 4, 0},
    {"baud 38400", KV_E2E_SET_BAUD, 0, 38400, 0, "none", 0, "02303030335342350326", 0, 4, 0},
    {"baud 9600", KV_E2E_SET_BAUD, 0, 9600, 0, "none", 0, "02303030335342330320", 0, 4, 0},
    {"state after settings", KV_E2E_QUERY_STATE, 0, 0, 0, "none", 0, "02303030334150300323",
     "333135303331", 4, 0},
    {"address query", KV_E2E_GET_ADDRESS, 0, 0, 0, "none", 0, "02393930334741300334", "00", 4, 0},
    {"address change 0 to 12", KV_E2E_SET_ADDRESS, 0, 12, 0, "none", 0, "023030303553413031320325",
     0, 4, 0},
    {"address query after change", KV_E2E_GET_ADDRESS, 0, 0, 0, "none", 0, "02393930334741300334",
     "0C", 4, 0},
    {"initialise to 5", KV_E2E_INIT, 5, 0x31, 0x32, "none", 0, "023939303744493030353132033D", 0, 4,
     0},
    {"initialise to 0", KV_E2E_INIT, 0, 0x31, 0x32, "none", 0, "0239393037444930303031320338", 0, 4,
     0},
    {"address 16", KV_E2E_QUERY_STATE, 16, 0, 0, 0, -200, 0, 0, 0, 0},
    {"address 255", KV_E2E_CAPTURE_OUT, 255, 0, 0, 0, -200, 0, 0, 0, 0},
    {"baud 57600", KV_E2E_SET_BAUD, 0, 57600, 0, 0, -200, 0, 0, 0, 0},
    {"new address 16", KV_E2E_SET_ADDRESS, 0, 16, 0, 0, -200, 0, 0, 0, 0},
    {"initialise address 16", KV_E2E_INIT, 16, 0x31, 0x32, 0, -200, 0, 0, 0, 0},
    {"negative reply", KV_E2E_QUERY_STATE, 0, 0, 0, "negative=0x45", 0x45, "02303030334150300323",
     0, 4, 0},
    {"negative reply to the address change", KV_E2E_SET_ADDRESS, 0, 1, 0, "negative=0x45", 0x45,
     "023030303553413030310327", 0, 4, 0},
    {"negative reply, code 20", KV_E2E_QUERY_STATE, 0, 0, 0, "negative=0x14", 20,
     "02303030334150300323", 0, 4, 0},
    {"negative reply, code 0", KV_E2E_QUERY_STATE, 0, 0, 0, "negative=0x00", -1,
     "02303030334150300323", 0, 4, 0},
    {"NAK", KV_E2E_QUERY_STATE, 0, 0, 0, "nak", -1, "02303030334150300323", 0, 2, 0},
    {"bad block check", KV_E2E_QUERY_STATE, 0, 0, 0, "bad-bcc", 20, "02303030334150300323", 0, 4,
     0},
    {"echo mismatch", KV_E2E_QUERY_STATE, 0, 0, 0, "echo=X", -1, "02303030334150300323", 0, 4, 0},
    {"surplus byte", KV_E2E_QUERY_STATE, 0, 0, 0, "surplus=1", -1, "02303030334150300323", 0, 3, 0},
    {"junk after the ACK", KV_E2E_QUERY_STATE, 0, 0, 0, "junk=414243", 0, "02303030334150300323",
     "333135303331", 4, 0},
    {"length past the reply area", KV_E2E_QUERY_STATE, 0, 0, 0, "length=3A30", -1,
     "02303030334150300323", 0, 3, 0},
    {"header not STX", KV_E2E_QUERY_STATE, 0, 0, 0, "raw=4130303034", -1, "02303030334150300323", 0,
     3, 0},
    {"length -2", KV_E2E_QUERY_STATE, 0, 0, 0, "raw=023030302E", 20, "02303030334150300323", 0, 4,
     0},
    {"late ACK, standard timing", KV_E2E_QUERY_STATE, 0, 0, 0, "ack-delay=300", 0,
     "02303030334150300323", "333135303331", 4, 0},
    {"late ACK, reset timing", KV_E2E_RESET, 0, 0, 0, "ack-delay=300", -1, "02303030335253300333",
     0, 1, 300},
    {"late reply, reset timing", KV_E2E_RESET, 0, 0, 0, "reply-delay=400", -1,
     "02303030335253300333", 0, 3, 400},
    {"no ACK", KV_E2E_RESET, 0, 0, 0, "silent", -1, "02303030335253300333", 0, 1, 0},
    {"reset after the faults", KV_E2E_RESET, 0, 0, 0, "none", 0, "02303030335253300333",
     "4B4156524F2D53494D202056312E3030", 4, 0},
};

#define KV_E2E_CASE_COUNT (sizeof kv_e2e_cases / sizeof kv_e2e_cases[0])

/* Hex digits of a table entry, skipping spaces; returns the byte count. */
static int kv_e2e_unhex(const char *hex, unsigned char *out, int capacity) {
  int n = 0, high = -1;
  for (; hex && *hex; ++hex) {
    const char c = *hex;
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      if (n < capacity) out[n] = (unsigned char)(high * 16 + v);
      ++n;
      high = -1;
    }
  }
  return n;
}

#endif /* KAVRO_E2E_CASES_H */
