// skerry-index draft FILE...: message files converted to documents, printed
// in the draft format.
#ifndef TOOLS_DRAFT_H
#define TOOLS_DRAFT_H

// argv holds the file paths only. Returns the exit status: 0, 1 when a file
// could not be read, 64 on a usage error.
int skerry_index_draft(int argc, char **argv);

#endif
