// Rebuilding the package database into a fresh one (also from one storage
// format into the other) and moving it into place, and the file names and
// file operations the rebuild works with.
#ifndef VOK_DB_REBUILD_H
#define VOK_DB_REBUILD_H

// Rebuilds the database of root (NULL: "/") at "%{_dbpath}": every good
// header of the old database (api "%{_dbapi}") is added to a new one (api
// "%{_dbapi_rebuild}") at "%{_dbpath_rebuild}", or, when that is not set or
// names the database path, at a temporary path that then replaces the old
// database. 0 on success, 1 on any failure. The new database replaces the
// old one only when the whole old database was read, every package was
// stored whole and the new database holds them all; on failure the old
// database stays as it was and the new one is removed. A rebuild killed at
// any point leaves the whole old or the whole new database at the next
// open (see vokdbRecoverRebuild). Only files below the root are touched.
int vokdbRebuild(const char* root);

// Unlinks the database files of api (0 to 2: the single-file names; 3: the
// index names, every "__db.*" file and every log file) in root + dbpath,
// then removes the directory when it is empty. Files outside root are
// never touched. Always 0.
int vokdbRemoveFiles(const char* root, const char* dbpath, int api);

// Moves every file of root + from (fromApi's database, with its log files;
// region files are dropped) into root + to, replacing the files of the
// same names there, and takes toApi's other index files and the old
// environment's files out of to: 0 when every file is in place, else 1
// with the files of both directories as they were. The move is recorded
// in a journal in to first (after every new file was synced), so that a
// crash part way leaves a move that the next open of to finishes; a move
// that can neither finish nor be undone keeps its journal for that open.
int vokdbMoveFiles(const char* root, const char* from, int fromApi, const char* to, int toApi);

// Brings the database directory root + home back to one whole database
// after a rebuild that stopped part way (killed, or a move that could not
// be finished or undone): a move that its journal records is finished (or
// undone when it was being undone), folders that dead rebuilds left beside
// the database are removed, each with a message. With O_CREAT in mode, a
// directory that holds index files but no Packages file is refused rather
// than given a new, empty database. 0 when the directory holds one whole
// database (or none), 1 when it does not (the open must fail).
int vokdbRecoverRebuild(const char* root, const char* home, int mode);

// The file name of tag's index in the single-file format ("packages.vok",
// "nameindex.vok" ... , else the index name followed by ".idx"); a new
// text (free it).
char* dbiLegacyFileName(int tag);

// 1 when path (a local path or a file, ftp or http URL) exists or cannot be
// told not to exist, 0 when it does not (ENOENT, EINVAL) and for "-".
int fileExists(const char* path);

#endif
