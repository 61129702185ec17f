/* clash.c: a text that holds the embedding delimiter. */
/* VTOR_TEMPLATE_BODY */
/* this comment holds )vtor_tpl" */
