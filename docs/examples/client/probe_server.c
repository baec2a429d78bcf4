/* Asks whether a VORN token server answers, through the client library's C interface.
   The server's address is the first argument. Exits with 0 when it answered, 1 when
   not. */
#include <vorn/client_c.h>

#include <stdio.h>

int main(int argc, char** argv) {
  vorn_server server = {argc > 1 ? argv[1] : "http://tokens.example:8080", 5000, 15000};
  vorn_reply* reply = vorn_probe(&server);
  int outcome = vorn_reply_outcome(reply);
  if (outcome == VORN_OK) {
    printf("the server answers\n");
  } else {
    fprintf(stderr, "%s %s\n", vorn_describe(outcome), vorn_reply_detail(reply));
  }
  vorn_reply_free(reply);
  return outcome == VORN_OK ? 0 : 1;
}
