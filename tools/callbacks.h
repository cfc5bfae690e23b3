// Message callbacks the programs install on their codec handles.
#ifndef TARNWICK_CALLBACKS_H
#define TARNWICK_CALLBACKS_H

// The client data is the FILE* to print on.
void tool_error_handler(const char *msg, void *client_data);
void tool_warning_handler(const char *msg, void *client_data);
void enc_info_handler(const char *msg, void *client_data);
// Prints on the standard output stream whatever the client data.
void dec_info_handler(const char *msg, void *client_data);

#endif
