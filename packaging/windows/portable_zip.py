"""The portable Windows program as a zip file: the files of FOLDER (the program, its licence and
notices) inside a folder named after the archive, so that unpacked into Downloads, say, the
program lies in a folder of its own and not beside whatever else is there. Every entry takes the
time of SOURCE_DATE_EPOCH (the commit's), in a fixed order, so the same files give the same bytes.

    portable_zip.py FOLDER ARCHIVE
"""

import os
import sys
import time
import zipfile
from pathlib import Path


def main():
    folder, archive = Path(sys.argv[1]), Path(sys.argv[2])
    if "SOURCE_DATE_EPOCH" not in os.environ:
        sys.exit("portable_zip.py: SOURCE_DATE_EPOCH is not set")
    stamp = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
    top = archive.name.removesuffix(".zip")

    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zip_file:
        for name in sorted(os.listdir(folder)):
            entry = zipfile.ZipInfo(f"{top}/{name}", date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = 0o644 << 16
            zip_file.writestr(entry, (folder / name).read_bytes())


if __name__ == "__main__":
    main()
