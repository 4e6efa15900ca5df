#!/usr/bin/env python3
"""Writes a module-configuration file in which every member of the record
differs from its default, plus the values a reader must find in it.

usage: write_full_config.py TABLE OUT_XML OUT_EXPECTED

TABLE is customization_table.txt. The expectations are plain lines, one per
value: "<member> b 0|1", "<member> i <decimal>", "<member> s <hex of the
UTF-8 bytes>", and for the telephone entries "telco <n> <member> ..." in the
same forms. Standard library only: this writer shares no code with the
reader it checks.
"""
import sys
import xml.etree.ElementTree as ET

TELCO_ENTRIES = 10


def read_table(path):
    members, current = [], None
    with open(path, encoding="utf-8") as table:
        for line in table:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "record":
                current = words[1]
                continue
            if current == "Customization" and words[0] != "block":
                members.append((words[0], int(words[1]), words[2]))
    return members


def sample_text(name, index):
    # Markup characters, blanks and a two-byte UTF-8 sequence.
    return "%s <&> \"q\" 'a' \u00e9 #%d" % (name, index)


def main():
    table, out_xml, out_expected = sys.argv[1:4]
    members = read_table(table)
    root = ET.Element("Customization")
    expected = []
    for index, (name, type_id, default) in enumerate(members):
        element = ET.SubElement(root, name)
        if type_id == 2:
            value = default != "true"
            element.text = "true" if value else "false"
            expected.append("%s b %d" % (name, value))
        elif type_id == 128:
            value = int(default) + 1 + index if index % 3 else -(index + 1) * 1009 - 1
            element.text = str(value)
            expected.append("%s i %d" % (name, value))
        elif type_id == 16:
            value = (int(default) + 1234) % 65536
            element.text = str(value)
            expected.append("%s i %d" % (name, value))
        elif type_id == 2097152:
            text = sample_text(name, index)
            element.text = text
            expected.append("%s s %s" % (name, text.encode("utf-8").hex()))
        elif type_id == 0x84000000 and default == "TelCoEntry":
            for n in range(TELCO_ENTRIES):
                entry = ET.SubElement(element, "TelCoEntry")
                for field in ("LangCode", "Number", "Costs", "IsDefault", "Country", "Language"):
                    child = ET.SubElement(entry, field)
                    if field == "IsDefault":
                        child.text = "true" if n == 3 else "false"
                        expected.append("telco %d %s b %d" % (n, field, n == 3))
                    else:
                        text = sample_text(field, n)
                        child.text = text
                        expected.append("telco %d %s s %s" % (n, field, text.encode("utf-8").hex()))
            expected.append("%s n %d" % (name, TELCO_ENTRIES))
        else:
            sys.exit("unknown member kind %d of %s" % (type_id, name))
    with open(out_xml, "wb") as out:
        out.write(ET.tostring(root, encoding="utf-8", xml_declaration=False))
    with open(out_expected, "w", encoding="ascii") as out:
        out.write("\n".join(expected) + "\n")


if __name__ == "__main__":
    main()
