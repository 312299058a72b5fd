// Owning holders for what the C libraries hand out, so that every early
// return releases it. A stream whose fclose result matters is released and
// closed by hand.
#pragma once

#include <cstdio>
#include <memory>

#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

struct file_closer {
  void operator()(FILE *f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

struct xml_doc_free {
  void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using xml_doc_ptr = std::unique_ptr<xmlDoc, xml_doc_free>;

struct xml_text_free {
  void operator()(xmlChar *text) const { xmlFree(text); }
};
using xml_text_ptr = std::unique_ptr<xmlChar, xml_text_free>;
