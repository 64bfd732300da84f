<?xml version="1.0" encoding="UTF-8"?>
<!-- Place names the English voices get wrong, as an example of a
     pronunciation lexicon (W3C PLS 1.0). config/voices.yaml names it for
     the voices "english" and "english-us". Graphemes match whole words with
     their exact case; the longest one that matches wins. -->
<lexicon version="1.0" xmlns="http://www.w3.org/2005/01/pronunciation-lexicon"
         alphabet="x-espeak" xml:lang="en">
  <lexeme>
    <grapheme>Zürich HB</grapheme>
    <grapheme>Zurich HB</grapheme>
    <alias>Tsoorick main station</alias>
  </lexeme>
  <lexeme>
    <grapheme>Zürich</grapheme>
    <grapheme>Zurich</grapheme>
    <alias>Tsoorick</alias>
  </lexeme>
  <lexeme>
    <grapheme>Bicester</grapheme>
    <alias>Bister</alias>
  </lexeme>
  <lexeme>
    <grapheme>Southwark</grapheme>
    <alias>Suthuck</alias>
  </lexeme>
  <lexeme>
    <grapheme>Marylebone</grapheme>
    <alias>Marlibun</alias>
  </lexeme>
  <!-- Phonemes in espeak-ng's notation (alphabet "x-espeak", taken by the
       bundled engine); an engine that does not take them uses the alias. -->
  <lexeme>
    <grapheme>Thun</grapheme>
    <phoneme prefer="true">t'u:n</phoneme>
    <alias>Toon</alias>
  </lexeme>
  <lexeme>
    <grapheme>Chur</grapheme>
    <phoneme prefer="true">k'u:r</phoneme>
    <alias>Koor</alias>
  </lexeme>
</lexicon>
