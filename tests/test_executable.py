# SPDX-FileCopyrightText: 2026 The enable-tcp-timestamps authors
# SPDX-License-Identifier: MIT
"""The file a user downloads: enable-tcp-timestamps.exe itself, how it builds, and its package."""

import os
import struct
import subprocess
import xml.etree.ElementTree as ET

import pefile
import pytest

from conftest import BUILD, ROOT, package_files, source, wait_for
from release import workspace

EXE = BUILD / "windows" / "enable-tcp-timestamps.exe"

RT_MANIFEST = 24
RT_VERSION = 16
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3

# Present on every Windows the program supports; nothing from a compiler's runtime.
SYSTEM_DLLS = {"kernel32.dll", "shell32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}

# The published compatibility identifiers of Windows Vista, 7, 8, 8.1 and 10.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


@pytest.fixture(scope="module")
def pe():
    if not EXE.exists():
        pytest.fail(f"{EXE} is missing: build it with 'cmake --workflow --preset windows'")
    return pefile.PE(str(EXE))


VERSION = source.version(ROOT)


def resources(pe, type_id):
    """(id, language, bytes) of every resource of one type."""
    found = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != type_id:
            continue
        for entry in kind.directory.entries:
            for language in entry.directory.entries:
                data = language.data.struct
                found.append((entry.id, language.id, pe.get_data(data.OffsetToData, data.Size)))
    return found


def test_is_a_64_bit_console_program(pe):
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
    assert pe.OPTIONAL_HEADER.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI


def test_imports_only_system_dlls(pe):
    imports = {entry.dll.decode().lower(): {i.name.decode() for i in entry.imports if i.name}
               for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert set(imports) <= SYSTEM_DLLS, set(imports) - SYSTEM_DLLS
    # The 8-bit launch call and the error code come from the system, as on a user's machine.
    assert "ShellExecuteExA" in imports["shell32.dll"]
    assert {"GetLastError", "GetSystemDirectoryA", "SetCurrentDirectoryA"} <= imports["kernel32.dll"]
    # The stack protector's canary from RtlGenRandom, and nothing else of ADVAPI32: no cryptographic
    # provider (CryptAcquireContext), which would load at every start.
    assert imports["advapi32.dll"] == {"SystemFunction036"}


def test_manifest_runs_as_invoker_on_vista_to_10(pe):
    manifests = resources(pe, RT_MANIFEST)
    assert [(rid, language) for rid, language, _ in manifests] == [(1, 1033)]
    root = ET.fromstring(manifests[0][2])
    levels = [e.attrib for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    assert levels == [{"level": "asInvoker", "uiAccess": "false"}]
    ids = [e.attrib["Id"].lower() for e in root.iter() if e.tag.endswith("}supportedOS")]
    assert sorted(ids) == sorted(SUPPORTED_OS)


@pytest.fixture(scope="module")
def other_version(tmp_path_factory):
    """The executable of a scratch copy whose project version is 4.5.6: every part differs, so a
    resource that swaps or drops a part, or writes a version as a literal, shows."""
    tree = tmp_path_factory.mktemp("version") / "source"
    source.copy_tree(ROOT, tree)
    cmakelists = tree / "CMakeLists.txt"
    cmakelists.write_text(cmakelists.read_text().replace(f"VERSION {VERSION}", "VERSION 4.5.6"))
    env = workspace.environment(HOME=str(tree.parent), CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count()))
    for step in (["cmake", "--preset", "windows"], ["cmake", "--build", "--preset", "windows", "--target", EXE.stem]):
        subprocess.run(step, cwd=tree, env=env, check=True, capture_output=True)
    return pefile.PE(str(tree / "build" / "windows" / EXE.name))


@pytest.mark.parametrize("version", [VERSION, "4.5.6"])
def test_version_resource_names_the_program(pe, other_version, version):
    pe = pe if version == VERSION else other_version
    assert len(resources(pe, RT_VERSION)) == 1
    strings = {k.decode(): v.decode()
               for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for k, v in table.entries.items()}
    assert strings["ProductName"] == "enable-tcp-timestamps"
    assert strings["OriginalFilename"] == "enable-tcp-timestamps.exe"
    assert "TCP timestamps" in strings["FileDescription"]
    # What the Details tab shows as who made it: LICENSE's holder, its copyright line and licence.
    assert strings["CompanyName"] == "The enable-tcp-timestamps authors"
    assert strings["LegalCopyright"] == "Copyright (c) 2026 The enable-tcp-timestamps authors. MIT License."
    assert strings["FileVersion"] == strings["ProductVersion"] == version
    major, minor, patch = (int(n) for n in version.split("."))
    fixed = pe.VS_FIXEDFILEINFO[0]
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == ((major << 16) | minor, patch << 16)
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == ((major << 16) | minor, patch << 16)


# What Windows' loader and BinSkim-style checks look for in a shipped binary.
IMAGE_DLLCHARACTERISTICS = {"HIGH_ENTROPY_VA": 0x0020, "DYNAMIC_BASE": 0x0040, "NX_COMPAT": 0x0100}
IMAGE_SCN_MEM_SHARED, IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_WRITE = 0x10000000, 0x20000000, 0x80000000


def test_hardening(pe):
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    assert {name for name, bit in IMAGE_DLLCHARACTERISTICS.items() if flags & bit} == set(IMAGE_DLLCHARACTERISTICS)
    # ASLR can move it only if it can be relocated.
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    assert relocations.Size > 0 and b".reloc" in [s.Name.rstrip(b"\0") for s in pe.sections]
    for section in pe.sections:
        name, kind = section.Name.rstrip(b"\0"), section.Characteristics
        assert not (kind & IMAGE_SCN_MEM_WRITE and kind & IMAGE_SCN_MEM_EXECUTE), f"{name} is writable and executable"
        assert not (kind & IMAGE_SCN_MEM_WRITE and kind & IMAGE_SCN_MEM_SHARED), f"{name} is shared and writable"


def test_stack_protector_guards_the_program():
    """main's frame reads the canary and calls the failure routine, and both are ours
    (stack_guard.cpp), not libssp's, which would load a cryptographic provider at every start."""
    objects = BUILD / "windows" / "CMakeFiles" / "enable-tcp-timestamps.dir" / "src"
    undefined = subprocess.run(["x86_64-w64-mingw32-nm", "--undefined-only", objects / "main.cpp.obj"],
                               capture_output=True, text=True, check=True).stdout
    assert {"__stack_chk_guard", "__stack_chk_fail"} <= set(undefined.split())
    text = (BUILD / "windows" / "enable-tcp-timestamps.map").read_text()
    assert "libssp" not in text and "stack_guard.cpp.obj" in text


@pytest.fixture(scope="module")
def stack_guard_probe(tmp_path_factory):
    """tests/data/stack-guard-probe.cpp, built with stack_guard.cpp as the release builds it."""
    probe = tmp_path_factory.mktemp("probe") / "stack-guard-probe.exe"
    subprocess.run(["x86_64-w64-mingw32-g++-posix", "-std=c++17", "-O2", "-fstack-protector-strong", "-static",
                    "-o", probe, ROOT / "tests" / "data" / "stack-guard-probe.cpp", ROOT / "src" / "stack_guard.cpp"],
                   check=True)
    return probe


STATUS_STACK_BUFFER_OVERRUN = 0xC0000409


def test_stack_guard_under_wine(wine, stack_guard_probe, tmp_path):
    """Each start gets a canary of its own from RtlGenRandom (neither none nor the fallback); an
    overrun ends the process at once with Windows' status for it."""
    env = wine.env()
    canaries = [subprocess.run(["wine", stack_guard_probe, "canary"], env=env, cwd=tmp_path, capture_output=True,
                               text=True, check=True).stdout.strip() for _ in range(2)]
    assert canaries[0] != canaries[1]
    assert not {"0000000000000000", "ff0a000000000000"} & set(canaries)
    done = subprocess.run(["wine", stack_guard_probe, "short"], env=env, cwd=tmp_path, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "short\n")
    done = subprocess.run(["wine", stack_guard_probe, "far more than eight bytes, past the canary"], env=env,
                          cwd=tmp_path, capture_output=True, text=True)
    # Wine gives the low byte of the Windows exit code as its own status.
    assert (done.returncode, done.stdout) == (STATUS_STACK_BUFFER_OVERRUN & 0xFF, "")


def test_no_symbols_or_debug_information(pe):
    assert (pe.FILE_HEADER.PointerToSymbolTable, pe.FILE_HEADER.NumberOfSymbols) == (0, 0)
    assert not [s.Name for s in pe.sections if s.Name.startswith((b".debug", b".zdebug", b"/"))]
    debug = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]]
    assert (debug.VirtualAddress, debug.Size) == (0, 0)


def test_the_shipped_executable_is_the_tested_one(release_folder, unsigned_package, signed_package, tmp_path):
    """A clean release build (the same bytes from any folder: test_package_is_reproducible...) is
    the file the tests ran, the one the unsigned package ships and, without its signature, the one
    the signed package ships."""
    tested = EXE.read_bytes()
    assert (release_folder / EXE.name).read_bytes() == tested
    assert package_files(unsigned_package)[EXE.name] == tested
    signed = tmp_path / "signed.exe"
    signed.write_bytes(package_files(signed_package)[EXE.name])
    done = subprocess.run(["osslsigncode", "remove-signature", "-in", signed, "-out", tmp_path / "stripped.exe"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (tmp_path / "stripped.exe").read_bytes() == tested


def res_file_resources(data):
    """{(type, id): (language, bytes)} of a compiled resource file (.res), as rc.exe writes it:
    one header after another, each with its type and name as 0xFFFF and a number."""
    found = {}
    at = 0
    while at < len(data):
        size, header_size = struct.unpack_from("<II", data, at)
        type_marker, type_id, name_marker, name_id = struct.unpack_from("<HHHH", data, at + 8)
        assert (type_marker, name_marker) == (0xFFFF, 0xFFFF), "resources here are numbered, not named"
        language = struct.unpack_from("<H", data, at + 8 + 8 + 4 + 2)[0]
        if size:  # the first header is an empty one that marks the file as 32-bit
            found[(type_id, name_id)] = (language, data[at + header_size:at + header_size + size])
        at = (at + header_size + size + 3) & ~3
    return found


def test_resource_script_builds_under_an_rc_compatible_compiler(pe, tmp_path):
    """llvm-rc takes the script as Microsoft's rc.exe does, and gives the resources the shipped
    executable carries (which windres compiled)."""
    res = tmp_path / "enable-tcp-timestamps.res"
    # "--": llvm-rc would take an absolute path such as /check/... for its /C option.
    done = subprocess.run(["llvm-rc", "/I", BUILD / "windows", "/FO", res, "--",
                           ROOT / "res" / "enable-tcp-timestamps.rc"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    compiled = res_file_resources(res.read_bytes())
    assert sorted(compiled) == [(RT_VERSION, 1), (RT_MANIFEST, 1)]
    assert compiled[(RT_MANIFEST, 1)] == (1033, (ROOT / "res" / "enable-tcp-timestamps.manifest").read_bytes())
    shipped = {(kind, rid): (language, data) for kind in (RT_MANIFEST, RT_VERSION)
               for rid, language, data in resources(pe, kind)}
    assert compiled == shipped


def broken_manifest(tmp_path):
    """The executable with its manifest's closing tag misspelt, bytes otherwise the same."""
    data = bytearray(EXE.read_bytes())
    at = data.index(b"</assembly>")
    data[at:at + 11] = b"</assembXy>"
    (tmp_path / "broken").mkdir()
    broken = tmp_path / "broken" / EXE.name  # under its own name: the tests know its processes by it
    broken.write_bytes(data)
    return broken


@pytest.mark.parametrize("build, reported", [("shipped", False), ("broken manifest", True)])
def test_wine_reads_the_manifest(wine, tmp_path, build, reported):
    """Every Wine case of the behaviour table requires no manifest error in Wine's report; this shows
    that the report would show one."""
    exe = EXE if build == "shipped" else broken_manifest(tmp_path)
    machine = wine.with_exe(exe).new_machine(tmp_path)
    result = machine.run()
    assert bool(result.manifest_errors()) == reported, result.manifest_errors()
    # Let the elevated starts end before the next test resets the prefix.
    wait_for(lambda: len([r for r in result.powershells() if machine.is_launched(r)]) == 2, "2 elevated starts")
