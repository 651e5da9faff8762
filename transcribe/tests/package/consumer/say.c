/* A program outside the tree: loads a model, transcribes one second of silence and prints
 * the text. Built against an installed transcribe, through pkg-config or find_package. */
#include <stdio.h>
#include <transcribe.h>

static float silence[16000];

static int failed(const char* step, transcribe_status status) {
    fprintf(stderr, "%s: %s\n", step, transcribe_status_string(status));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODEL\n", argv[0]);
        return 2;
    }
    transcribe_log_set(NULL, NULL);
    transcribe_model* model = NULL;
    transcribe_status status = transcribe_model_load_file(argv[1], NULL, &model);
    if (status != TRANSCRIBE_STATUS_OK) return failed("load", status);
    transcribe_session_params session_params;
    transcribe_session_params_init(&session_params);
    transcribe_session* session = NULL;
    status = transcribe_session_init(model, &session_params, &session);
    if (status != TRANSCRIBE_STATUS_OK) return failed("session", status);
    transcribe_run_params run;
    transcribe_run_params_init(&run);
    run.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    run.language = "en";
    status = transcribe_run(session, silence, 16000, &run);
    if (status != TRANSCRIBE_STATUS_OK) return failed("run", status);
    printf("%s\n", transcribe_full_text(session));
    transcribe_session_free(session);
    transcribe_model_free(model);
    return 0;
}
